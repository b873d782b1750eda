import type { Status, User } from '../api';
import { screenForStatus, wizardSteps } from '../status';
import { DatabaseStep } from './DatabaseStep';
import { RegisterStep } from './RegisterStep';
import { ServerStep } from './ServerStep';
import { SslStep } from './SslStep';
import { UpdateStep } from './UpdateStep';

// The first-run wizard: one screen per setup status, in the order the panel passes through them.
export function Wizard(p: { status: Status; onStatus: (s: Status) => void; onRegistered: (u: User) => void }) {
  const screen = screenForStatus(p.status);
  const current = wizardSteps.findIndex((s) => s.screen === screen);
  return (
    <main class="wizard" id="main">
      <h1>Set up this mail server</h1>
      <ol class="steps" aria-label="Setup steps">
        {wizardSteps.map((s, i) => (
          <li class={i < current ? 'done' : i === current ? 'current' : ''} aria-current={i === current ? 'step' : undefined}>
            <span class="num" aria-hidden="true">{i + 1}</span>
            {s.title}
          </li>
        ))}
      </ol>
      {screen === 'update' && <UpdateStep onStatus={p.onStatus} />}
      {screen === 'ssl' && <SslStep />}
      {screen === 'server' && <ServerStep status={p.status} onStatus={p.onStatus} />}
      {screen === 'database' && <DatabaseStep onStatus={p.onStatus} />}
      {screen === 'register' && <RegisterStep onRegistered={p.onRegistered} />}
    </main>
  );
}
