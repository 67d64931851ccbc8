import {log} from './common.js';
log('loaded index');
