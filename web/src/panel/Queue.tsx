import { useEffect, useState } from 'preact/hooks';
import { api, type QueueList } from '../api';
import { formatBytes } from '../format';
import { Button, Card, Confirm, ErrorAlert, Notice, Table, useAction, When } from '../ui';

// The administrator's mail queue: what waits, since when and why; a message retried now or
// deleted, or the whole queue flushed.
export function Queue() {
  const [queue, setQueue] = useState<QueueList | null>(null);
  const [message, setMessage] = useState('');
  const [toDelete, setToDelete] = useState<string | null>(null);
  const load = useAction(async () => setQueue(await api.queue()));
  const act = useAction(async (what: () => Promise<{ message: string }>, done: string) => {
    setMessage('');
    await what();
    setMessage(done);
    setToDelete(null);
    await load.run();
  });
  useEffect(() => void load.run(), []);

  return (
    <>
      <h1>Mail queue</h1>
      <Card>
        <p>
          Messages Postfix has accepted and not yet delivered. A deferred message is tried again on its own; retry
          it now once its reason is fixed.
        </p>
        <div class="actions">
          <Button kind="secondary" busy={load.busy} onClick={() => void load.run()}>
            Refresh
          </Button>
          <Button
            busy={act.busy}
            disabled={!queue || queue.total === 0}
            onClick={() => void act.run(api.queueFlush, 'Delivery of every queued message was scheduled.')}
          >
            Flush the queue
          </Button>
        </div>
        {load.error && <ErrorAlert error={load.error} />}
        {act.error && !toDelete && <ErrorAlert error={act.error} />}
        {message && <Notice>{message}</Notice>}
        {queue && queue.total === 0 && <p class="muted">The queue is empty.</p>}
        {queue && queue.total > queue.messages.length && (
          <Notice kind="info">{`The oldest ${queue.messages.length} of ${queue.total} messages are listed.`}</Notice>
        )}
        {queue && queue.messages.length > 0 && (
          <Table
            caption="Queued messages"
            columns={['Queue id', 'Sender', 'Recipients', 'Size', 'Arrived', 'Reason', 'Actions']}
            rows={queue.messages.map((m) => [
              <code>{m.id}</code>,
              m.sender || '(bounce)',
              m.recipients.join(', '),
              formatBytes(m.size),
              <When iso={m.arrival_time} />,
              m.reason || (m.queue === 'active' ? 'being delivered' : '—'),
              <div class="actions">
                <Button
                  kind="secondary"
                  busy={act.busy}
                  onClick={() => void act.run(() => api.queueRetry([m.id]), `Delivery of ${m.id} was scheduled.`)}
                >
                  {`Retry ${m.id}`}
                </Button>
                <Button kind="danger" disabled={act.busy} onClick={() => setToDelete(m.id)}>
                  {`Delete ${m.id}`}
                </Button>
              </div>,
            ])}
          />
        )}
      </Card>
      <Confirm
        open={toDelete !== null}
        title="Delete this message?"
        confirmLabel="Delete the message"
        busy={act.busy}
        error={toDelete ? act.error : ''}
        onConfirm={() => toDelete && void act.run(() => api.queueDelete([toDelete]), `${toDelete} was deleted.`)}
        onCancel={() => {
          setToDelete(null);
          act.setError('');
        }}
      >
        <p>
          Message <code>{toDelete}</code> is removed from the queue and never delivered. Its sender is not told.
        </p>
      </Confirm>
    </>
  );
}
