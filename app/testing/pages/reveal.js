// Shows the calling window as the interface does once it has loaded.
const reveal = async () => {
  await window.vantory.invoke('shell_reveal_window');
  await window.vantory.invoke('log_event', {level: 'info', event: 'e2e.revealed', detail: location.pathname});
};
reveal();
