// Known failures of the panel, the agent, MariaDB and Cloudflare in an operator's words: what
// failed and what to do. The API's own text stays one click away as the technical detail.

export interface Explained {
  /** What the operator reads first. */
  text: string;
  /** The API's own text, when `text` says it in other words. */
  detail?: string;
}

type Rule = [RegExp, (m: RegExpMatchArray) => string];

// The first rule that matches wins, so specific texts come before general ones.
const rules: Rule[] = [
  [/mailbox (\S+@\S+) already exists/, (m) => `The mailbox ${m[1]} already exists. Choose another name, or change its password in the list above.`],
  [/mailbox (\S+@\S+) does not exist/, (m) => `There is no mailbox ${m[1]}. Check the name against the list above.`],
  // The set-up tries the typed password over TCP and the socket, then the socket without one,
  // so a refused password ends in the last try's text, "using password: NO".
  [/Access denied for user '?root'?@/, () => 'MariaDB refused the root password. Check it and try again.'],
  [
    /Can't connect to (local )?(MySQL|MariaDB) server|mysqld\.sock|ping via (socket|tcp)/i,
    () => 'MariaDB is not answering. Check that it runs (systemctl status mariadb) and try again.',
  ],
  [
    /agent error: timed out after/,
    () => 'The mail server’s agent did not finish in time. Try again; if it keeps happening, the panel’s log says more.',
  ],
  [
    /agent error: .*(No such file or directory|not found|Permission denied)/i,
    () => 'The panel could not start its agent. Download the agent again on the System page.',
  ],
  [/the mail server is not set up yet/, () => 'The mail server is not installed yet.'],
  [/unknown mail domain \S+/, () => 'This domain is not set up on the mail server yet: run its setup on the Setup tab first.'],
  [/no DKIM key for \S+/, () => 'This domain has no DKIM key yet: run its setup on the Setup tab first.'],
  [/^No Cloudflare token saved$/, () => 'Save a Cloudflare API token for this domain first.'],
  [
    /^Could not find zone for domain$/,
    () => 'Cloudflare shows no zone for this domain to the saved token. Check that the domain is in that Cloudflare account and that the token may read its zone (Zone:Read and DNS:Edit).',
  ],
  [/^Server not configured$/, () => 'The host record is missing: save the host’s name and public IP on the Host page first.'],
  [/cloudflare API error: .*already exists/i, () => 'Cloudflare already has this record; the zone’s records are listed above.'],
  [/cloudflare API error: (.*)/, (m) => `Cloudflare refused the request: ${m[1]}`],
  [/^(forbidden|email server not found)$/, () => 'This mail domain does not exist or belongs to another account.'],
  [/^The panel answered with status 5\d\d$/, () => 'The panel hit an unexpected error. Its log has the details; try again.'],
  [
    /^(Failed to [^:]+): agent error: (?:exit status \d+: )?(?:drovanel-agent: (?:\w+: )?)?(.+)$/s,
    (m) => `${m[1].replace(/^Failed to /, 'Could not ')}: ${m[2].trim()}`,
  ],
];

export function explain(message: string): Explained {
  for (const [re, say] of rules) {
    const m = message.match(re);
    if (m) {
      const text = say(m);
      return text === message ? { text } : { text, detail: message };
    }
  }
  return { text: message };
}
