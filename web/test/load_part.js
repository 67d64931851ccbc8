// Loads a part of the page in Node, on its own: app.js (the page's start,
// which runs as it loads and needs the real window) and agent_open.js (the
// open agent's view, with all its parts) are stood in by stand_in_app.js,
// whose exports record what the part asked of them. Import the part through
// loadPart, after this module: a static import of it would be resolved
// before the hooks are in place.
import { register } from 'node:module';

register('./part_hooks.js', import.meta.url);

export const loadPart = (file) => import(new URL(`../${file}`, import.meta.url).href);
