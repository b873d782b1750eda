import { useEffect, useRef, useState } from 'preact/hooks';
import { poll, PollAborted } from './poll';
import { messageOf } from './ui';

export const pollInterval = 700;

/**
 * Follows one live job through its monitor endpoint: the latest answer (with the output so
 * far), whether it still runs, and the error when the panel stopped answering. Polling stops
 * when the screen goes away.
 */
export function useJob<T>(monitor: () => Promise<T>, ended: (a: T) => boolean) {
  const [answer, setAnswer] = useState<T | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');
  const ctrl = useRef<AbortController>();
  useEffect(() => () => ctrl.current?.abort(), []);

  const follow = async (): Promise<T | null> => {
    ctrl.current?.abort();
    const c = new AbortController();
    ctrl.current = c;
    setRunning(true);
    setError('');
    try {
      return await poll({ fetch: monitor, done: ended, onAnswer: setAnswer, intervalMs: pollInterval, signal: c.signal });
    } catch (e) {
      if (!(e instanceof PollAborted)) setError(messageOf(e));
      return null;
    } finally {
      if (ctrl.current === c) setRunning(false);
    }
  };
  return { answer, setAnswer, running, error, setError, follow };
}
