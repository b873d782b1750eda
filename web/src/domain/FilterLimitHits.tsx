import type { SendLimitHit } from '../api';
import { Notice, When } from '../ui';

// One line per mailbox that reached the send limit: a stolen password shows here first.
export function LimitHitNotices(p: { hits: SendLimitHit[] }) {
  return (
    <>
      {p.hits.map((h) => (
        <Notice kind="warning">
          {h.mailbox} reached its limit of {h.limit} message{h.limit === 1 ? '' : 's'} per hour at <When iso={h.time} />
        </Notice>
      ))}
    </>
  );
}
