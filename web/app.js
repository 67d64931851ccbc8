// The placeholder interface: shows the product's name and asks the shell to
// reveal the window once the page is up.
const productName = 'Vantory';

function show(text) {
  const status = document.getElementById('status');
  if (status) status.textContent = text;
}

async function start() {
  document.title = productName;
  const heading = document.getElementById('product');
  if (heading) heading.textContent = productName;
  if (!window.vantory) {
    show('Not running inside the application.');
    return;
  }
  try {
    await window.vantory.invoke('shell_reveal_window');
    show('Ready.');
  } catch (error) {
    show(`The window could not be revealed: ${error}`);
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
