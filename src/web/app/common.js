'use strict';
// Helpers shared by the pages. Every text from the server goes into the page
// through textContent, never as markup.

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function formatDuration(seconds) {
  if (!(seconds >= 0)) return '';
  const whole = Math.round(seconds);
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return minutes + ':' + (rest < 10 ? '0' : '') + rest;
}

async function getJson(url) {
  const response = await fetch(url, {credentials: 'same-origin'});
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  if (!response.ok) {
    throw new Error(body && typeof body.error === 'string' ? body.error : 'HTTP ' + response.status);
  }
  return body;
}

async function postJson(url, value) {
  const response = await fetch(url, {
    method: 'POST',
    credentials: 'same-origin',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(value),
  });
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  if (!response.ok) {
    throw new Error(body && typeof body.error === 'string' ? body.error : 'HTTP ' + response.status);
  }
  return body;
}

function showError(node, message) {
  node.textContent = message || '';
  node.hidden = !message;
}

// Polls the queue and calls onChange with each new state. A state handed
// to refresh (the answer to a change) older than the one shown is passed
// over: answers may come back in another order than their requests.
function watchQueue(onChange, intervalMs) {
  let version = -1;
  async function poll() {
    try {
      const state = await getJson('/api/queue');
      if (state.version !== version) {
        version = state.version;
        onChange(state);
      }
    } catch (e) {
      // The next poll tries again.
    }
    setTimeout(poll, intervalMs);
  }
  poll();
  return {
    refresh(state) {
      if (version >= 0 && state.version < version) return;
      version = state.version;
      onChange(state);
    },
  };
}
