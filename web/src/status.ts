import type { Status } from './api';

// Which screen the setup status asks for. `setup_running` shows the server step, which then
// follows the running job; anything unknown is shown as an error rather than guessed.
export type Screen = 'update' | 'ssl' | 'server' | 'database' | 'register' | 'panel' | 'unknown';

export function screenForStatus(status: string | null | undefined): Screen {
  switch (status) {
    case 'needs_update':
      return 'update';
    case 'needs_ssl':
      return 'ssl';
    case 'needs_setup':
    case 'setup_running':
      return 'server';
    case 'needs_db_setup':
      return 'database';
    case 'needs_register':
      return 'register';
    case 'ready':
      return 'panel';
    default:
      return 'unknown';
  }
}

export const wizardSteps: { screen: Screen; title: string }[] = [
  { screen: 'update', title: 'Package update' },
  { screen: 'ssl', title: 'Panel certificate' },
  { screen: 'server', title: 'Mail server' },
  { screen: 'database', title: 'Database' },
  { screen: 'register', title: 'Administrator' },
];

export function isStatus(v: unknown): v is Status {
  return (
    typeof v === 'string' &&
    ['needs_update', 'needs_ssl', 'needs_setup', 'setup_running', 'needs_db_setup', 'needs_register', 'ready'].includes(v)
  );
}
