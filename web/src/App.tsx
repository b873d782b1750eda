import { Component, type ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, onSetupRequired, onUnauthorized, type Status, type User } from './api';
import { Forgot } from './auth/Forgot';
import { Login } from './auth/Login';
import { Reset } from './auth/Reset';
import { Panel } from './panel/Panel';
import { reportError } from './report';
import { navigate, usePath } from './router';
import { hadSession, rememberSession } from './session';
import { screenForStatus } from './status';
import { Alert, Button, ErrorAlert, messageOf } from './ui';
import { Wizard } from './wizard/Wizard';

class ErrorBoundary extends Component<{ children: ComponentChildren }, { failed: boolean }> {
  state = { failed: false };
  componentDidCatch(error: unknown) {
    reportError('render', error);
    this.setState({ failed: true });
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <main class="narrow" id="main">
        <h1>Something went wrong</h1>
        <Alert>The page hit an unexpected error. It has been reported to the panel's log.</Alert>
        <Button onClick={() => location.reload()}>Reload the page</Button>
      </main>
    );
  }
}

// The only state shared by every screen: the setup status and the signed-in user.
export function App() {
  const [status, setStatus] = useState<Status | null>(null);
  const [loadError, setLoadError] = useState('');
  const [user, setUser] = useState<User | null | undefined>(undefined);
  const [notice, setNotice] = useState('');
  const path = usePath();

  const loadStatus = () => {
    setLoadError('');
    api
      .setupStatus()
      .then((r) => setStatus(r.status))
      .catch((e) => setLoadError(messageOf(e)));
  };

  useEffect(() => {
    loadStatus();
    // A signed-in request answered 401: the session ended (expired, or signed out elsewhere).
    // The page stays at its address, so signing in again returns to it.
    const offAuth = onUnauthorized(() => {
      rememberSession(false);
      setUser(null);
      setNotice('Your session has ended. Sign in again to continue where you were.');
    });
    const offSetup = onSetupRequired((s) => setStatus(s));
    return () => {
      offAuth();
      offSetup();
    };
  }, []);

  useEffect(() => {
    if (status === 'ready' && user === undefined) {
      if (!hadSession()) {
        setUser(null);
        return;
      }
      api
        .me()
        .then(setUser)
        .catch(() => setUser(null));
    }
  }, [status]);

  const signedIn = (u: User) => {
    rememberSession(true);
    setNotice('');
    setUser(u);
    setStatus('ready');
    if (['/login', '/forgot-password', '/reset-password'].includes(path)) navigate('/', true);
  };
  const signedOut = (message: string) => {
    rememberSession(false);
    setUser(null);
    setNotice(message);
    navigate('/login', true);
  };

  let view;
  if (loadError) {
    view = (
      <main class="narrow" id="main">
        <h1>drovanel email</h1>
        <ErrorAlert error={loadError} />
        <Button onClick={loadStatus}>Try again</Button>
      </main>
    );
  } else if (status === null || (status === 'ready' && user === undefined)) {
    view = (
      <main class="narrow" id="main" aria-busy="true">
        <p class="muted">Loading…</p>
      </main>
    );
  } else if (screenForStatus(status) === 'unknown') {
    view = (
      <main class="narrow" id="main">
        <Alert>The panel reported an unknown setup status: {status}</Alert>
      </main>
    );
  } else if (status !== 'ready') {
    view = <Wizard status={status} onStatus={setStatus} onRegistered={signedIn} />;
  } else if (!user) {
    if (path === '/forgot-password') view = <Forgot />;
    else if (path === '/reset-password') view = <Reset onDone={setNotice} />;
    else view = <Login onLogin={signedIn} notice={notice} />;
  } else {
    view = <Panel user={user} path={path} onUser={setUser} onSignedOut={signedOut} />;
  }

  return (
    <ErrorBoundary>
      <a class="skip" href="#main">
        Skip to content
      </a>
      {view}
    </ErrorBoundary>
  );
}
