// Whether this browser holds a session, remembered beside the session cookie (which the page
// cannot read). A load without one shows the sign-in page at once instead of asking the panel
// and getting a 401; a load with one asks, and an answer of 401 then means the session ended.
const key = 'drovanel.signed-in';

export function hadSession(): boolean {
  try {
    return localStorage.getItem(key) === '1';
  } catch {
    // Storage switched off: ask the panel every time.
    return true;
  }
}

export function rememberSession(signedIn: boolean): void {
  try {
    if (signedIn) localStorage.setItem(key, '1');
    else localStorage.removeItem(key);
  } catch {
    // Nothing to remember it in.
  }
}
