// What a part of the page loaded in Node reaches of app.js and of
// agent_open.js (see load_part.js): each export records its call in
// `appCalls` and answers at once.
export const appCalls = [];

const recorded = (name) => async (...args) => {
  appCalls.push({ name, args });
};

export const openAgent = recorded('openAgent');
export const openInConversation = recorded('openInConversation');
export const closeAgent = recorded('closeAgent');
export const loadWorkspace = recorded('loadWorkspace');
