// The composer's keys: Enter sends, Shift+Enter breaks the line, Escape stops
// the turn. A key that an input method is still composing is left to it.
export function composerKey(event) {
  if (!event || event.isComposing || event.keyCode === 229) return null;
  if (event.key === 'Enter' && !event.shiftKey && !event.altKey && !event.ctrlKey && !event.metaKey) return 'send';
  if (event.key === 'Escape') return 'interrupt';
  return null;
}
