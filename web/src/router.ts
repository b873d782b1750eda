import { useEffect, useState } from 'preact/hooks';

// Paths of the signed-in panel and of the account pages; the back-end serves index.html for
// every one of them, so a reload or a bookmark lands on the same view.
const listeners = new Set<() => void>();

export function navigate(path: string, replace = false): void {
  if (path === location.pathname + location.search) return;
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  listeners.forEach((l) => l());
}

export function usePath(): string {
  const [path, setPath] = useState(location.pathname);
  useEffect(() => {
    const update = () => setPath(location.pathname);
    listeners.add(update);
    addEventListener('popstate', update);
    return () => {
      listeners.delete(update);
      removeEventListener('popstate', update);
    };
  }, []);
  return path;
}

/** A link that changes the view without reloading the page (modified clicks open a new tab). */
export function linkClick(e: MouseEvent, path: string): void {
  if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  navigate(path);
}

/** "/domains/7/dns" → ["domains", "7", "dns"] */
export const segments = (path: string): string[] => path.split('/').filter(Boolean);
