// The Providers part: each provider program on this computer with its
// install, sign-in and sign-out, and the code a sign-in asks for typed into
// its row (providers.js decides what each row shows).
import { RebuiltPart, inactive } from './dom.js';
import { $, page, redraw } from './page.js';
import { isBlank, openUrlArgs } from './payloads.js';
import { callKey, providerArgs, renderProviders, submitCall, takesCode } from './providers.js';

// The part calls no other part (app.js makes it: providersPart).
export function providersPart() {
  let rows;  // the Providers part's rows (RebuiltPart), once the page is wired

  // Built again only when it shows something else; the codes typed so far
  // are put back into the fields built anew.
  function drawProviders() {
    const calls = page.calls;
    const tree = renderProviders(page.providers, { waiting: (k) => calls.isWaiting(k), error: (k) => calls.error(k) });
    rows.draw(tree, () => {
      for (const [name, code] of page.codeDrafts) {
        const field = $(`provider-${name}-code`);
        if (field) field.value = code;
      }
    });
  }

  async function loadProviderStatus(name) {
    const got = await page.calls.run(callKey('status', name), 'provider_status', providerArgs(name));
    if (got.ok && page.providers.setStatus(got.value)) redraw({ side: true });
  }

  async function providerAction(action, name) {
    const state = page.providers;
    switch (action) {
      case 'provider-install': {
        const got = await page.calls.run(callKey('install', name), 'provider_install', providerArgs(name));
        if (got.ok) state.setStatus(got.value);
        break;
      }
      case 'provider-sign-out': {
        const got = await page.calls.run(callKey('sign-out', name), 'provider_sign_out', providerArgs(name));
        if (got.ok) state.setStatus(got.value);
        break;
      }
      case 'provider-sign-in': {
        const got = await page.calls.run(callKey('sign-in', name), 'provider_login_begin', providerArgs(name));
        if (!got.ok || typeof got.value !== 'string') break;
        state.began(name, got.value);
        page.codeDrafts.delete(name);
        redraw({ side: true });
        if (takesCode(name)) $(`provider-${name}-code`)?.focus();
        // the sign-in page opens outside the interface
        await page.calls.run(callKey('open', name), 'open_url', openUrlArgs(got.value));
        break;
      }
      case 'provider-submit': {
        const code = page.codeDrafts.get(name) || '';
        if (isBlank(code)) return;
        const { command, args } = submitCall(name, code);
        state.submitting(name);
        redraw({ side: true });
        const got = await page.calls.run(callKey('submit', name), command, args);
        if (!got.ok) state.submitFailed(name);
        break;
      }
      case 'provider-cancel': {
        const got = await page.calls.run(callKey('cancel', name), 'provider_login_cancel', providerArgs(name));
        if (got.ok) {
          state.ended(name);
          page.codeDrafts.delete(name);
        }
        break;
      }
      default:
        return;
    }
    redraw({ side: true });
  }

  // A press on a row's button, a code typed into its field and Enter there.
  function wireProviders() {
    rows = new RebuiltPart($('provider-list'));
    $('providers').addEventListener('click', (e) => {
      const button = e.target.closest('button[data-action]');
      if (!button || inactive(button)) return;
      providerAction(button.dataset.action, button.dataset.provider);
    });
    $('providers').addEventListener('input', (e) => {
      const field = e.target;
      if (!field.dataset || field.dataset.action !== 'provider-code') return;
      page.codeDrafts.set(field.dataset.provider, field.value);
    });
    $('providers').addEventListener('keydown', (e) => {
      const field = e.target;
      if (e.key !== 'Enter' || !field.dataset || field.dataset.action !== 'provider-code') return;
      e.preventDefault();
      providerAction('provider-submit', field.dataset.provider);
    });
  }

  return { drawProviders, loadProviderStatus, wire: wireProviders };
}
