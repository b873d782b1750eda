// The one polling helper every live job uses: asks for the job's state, hands each answer to the
// screen, and stops when the answer says the job has ended, when the caller aborts, or after too
// many failed requests in a row (a panel that stays away is reported, not polled for ever).

export interface PollOptions<T> {
  fetch: () => Promise<T>;
  /** True once the answer shows the job's end. */
  done: (answer: T) => boolean;
  onAnswer?: (answer: T) => void;
  intervalMs?: number;
  /** Failed requests in a row that end the polling with the last error. */
  maxFailures?: number;
  signal?: AbortSignal;
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
}

export class PollAborted extends Error {
  constructor() {
    super('polling stopped');
    this.name = 'PollAborted';
  }
}

export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new PollAborted());
    const t = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(t);
      reject(new PollAborted());
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

/** Resolves with the answer that ended the job; rejects with PollAborted or the last error. */
export async function poll<T>(o: PollOptions<T>): Promise<T> {
  const interval = o.intervalMs ?? 1000;
  const maxFailures = o.maxFailures ?? 5;
  const wait = o.sleep ?? sleep;
  let failures = 0;
  for (;;) {
    if (o.signal?.aborted) throw new PollAborted();
    try {
      const answer = await o.fetch();
      failures = 0;
      if (o.signal?.aborted) throw new PollAborted();
      o.onAnswer?.(answer);
      if (o.done(answer)) return answer;
    } catch (e) {
      if (e instanceof PollAborted) throw e;
      failures++;
      if (failures >= maxFailures) throw e;
    }
    await wait(interval, o.signal);
  }
}

/** A job answer with an exit code has ended once the code is no longer -1. */
export const jobEnded = (a: { exit_code?: number }): boolean => typeof a.exit_code === 'number' && a.exit_code !== -1;
