// Reports of the test pages: one test_log call a line.
export const v = window.vantory;
export function log(text) {
  return v.invoke('test_log', {text: String(text)});
}
export function check(name, ok, detail) {
  return log((ok ? 'ok ' : 'fail ') + name + (detail === undefined ? '' : ' ' + detail));
}
export function param(name) {
  return new URLSearchParams(location.search).get(name);
}
export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
export async function rejection(promise) {
  try {
    const value = await promise;
    return 'resolved:' + JSON.stringify(value);
  } catch (err) {
    return (typeof err) + ':' + err;
  }
}
