import {log, param} from './common.js';
await log('navigating');
location.href = `http://127.0.0.1:${param('port')}/probe.html?from=navigate`;
