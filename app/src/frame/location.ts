// The screens' address, kept by the page itself. The window's page scheme
// does not let the page rewrite its address (history calls throw there), so
// the browser history is only kept in step where it allows it.
import { useSyncExternalStore } from 'react';

type Address = { path: string; search: string };

function fromWindow(): Address {
  const path = window.location.pathname;
  // The window opens the page by its file name; the screens start at "/".
  return { path: path === '/index.html' || path === '' ? '/' : path, search: window.location.search.replace(/^\?/, '') };
}

let address: Address = fromWindow();
const watchers = new Set<() => void>();
const notify = () => watchers.forEach((w) => w());

function subscribe(watcher: () => void) {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

window.addEventListener('popstate', () => {
  address = fromWindow();
  notify();
});

export function navigate(to: string, options?: { replace?: boolean }) {
  const at = to.indexOf('?');
  address = at < 0 ? { path: to, search: '' } : { path: to.slice(0, at), search: to.slice(at + 1) };
  try {
    if (options?.replace) window.history.replaceState(null, '', to);
    else window.history.pushState(null, '', to);
  } catch {
    // The address bar stays as it is; the screens follow `address`.
  }
  notify();
}

export function useAppLocation(): [string, typeof navigate] {
  return [useSyncExternalStore(subscribe, () => address.path), navigate];
}

export function useAppSearch(): string {
  return useSyncExternalStore(subscribe, () => address.search);
}
