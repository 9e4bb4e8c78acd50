// What the broker handed to pelvaro, read from mosquitto's log (log_type all): per subscriber session, the
// numbered messages the broker queued for it and those it got a PUBACK for. The session is clean, so a
// message published while no lane of a client was subscribed is the broker's to drop; a message pelvaro
// acknowledged is pelvaro's to deliver.
//
// mosquitto takes packets one at a time and gives a message the next packet id of each subscriber as it
// queues it there, in the order it received them; so the k-th message a session was queued has packet id k
// (ids wrap after 65535 and skip 0).

// Broker log lines -> sessions of the clients whose id starts with `clientPrefix`, each
// { client, numbers: [n in queue order], acked: Set(n), sentLines }. `sent` is the publisher's list in
// publishing order (the harness Publisher's `sent`); `publisherId` its client id.
export function brokerSessions(log, { clientPrefix, publisherId = 'fault-publisher', sent }) {
  const lines = log.split('\n');
  let received = 0;  // messages received from the publisher so far, in order
  const open = new Map();  // client -> session
  const sessions = [];
  const client = (text) => text.startsWith(clientPrefix);
  for (const line of lines) {
    let m = /Received PUBLISH from (\S+) \(d(\d), q\d, r\d, m\d+, '([^']*)'/.exec(line);
    if (m && m[1] === publisherId) {
      if (m[2] !== '0') throw new Error(`the publisher sent a message again (${line}): the numbering by order does not hold`);
      const s = sent[received++];
      if (s === undefined) throw new Error(`more messages at the broker than the publisher sent (${line})`);
      if (s.topic !== m[3]) throw new Error(`message #${s.n} on ${m[3]}, published on ${s.topic}`);
      for (const session of open.values()) {
        if (session.subscribed && matches(session.filter, m[3])) session.numbers.push(s.n);
      }
      continue;
    }
    m = /^\S+ (\S+) \d+ (\S+)$/.exec(line);  // "<time> <client> <qos> <filter>": a subscription taken
    if (m && client(m[1]) && open.has(m[1])) {
      const session = open.get(m[1]);
      session.subscribed = true;
      session.filter = m[2];
      continue;
    }
    m = /New client connected from \S+ as (\S+) /.exec(line);
    if (m && client(m[1])) {
      const session = { client: m[1], subscribed: false, filter: null, numbers: [], acked: new Set(), mids: [] };
      open.set(m[1], session);
      sessions.push(session);
      continue;
    }
    m = /Received PUBACK from (\S+) \(Mid: (\d+)/.exec(line);
    if (m && open.has(m[1])) {
      const session = open.get(m[1]);
      const n = session.numbers[midIndex(Number(m[2]), session.numbers.length)];
      if (n !== undefined) session.acked.add(n);
      continue;
    }
    m = /(?:Client (\S+) (?:disconnected|closed its connection)|Socket error on client (\S+),|Client (\S+) has exceeded timeout)/.exec(line);
    if (m) {
      const id = m[1] ?? m[2] ?? m[3];
      if (open.has(id)) open.delete(id);
    }
  }
  return sessions;
}

// The sessions once the broker's log shows every message the running (last) subscription was handed as
// acknowledged. The publisher settles on the broker's acknowledgements; pelvaro's own for the last messages
// can reach the broker's log a moment later on a busy machine. After `ms` it returns what the log holds.
export async function settledSessions(broker, options, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const sessions = brokerSessions(broker.log, options);
    const last = sessions.at(-1);
    if (!last || last.acked.size >= last.numbers.length || Date.now() >= end) return sessions;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The packet id k of a session is the (k-1)-th id of 1..65535 repeated: the latest one at or below `count`.
function midIndex(mid, count) {
  let index = mid - 1;
  while (index + 65535 < count) index += 65535;
  return index;
}

// MQTT topic filter matching ('+' one level, '#' the rest; "$share/group/" prefixes stripped).
export function matches(filter, topic) {
  const f = filter.replace(/^\$share\/[^/]+\//, '').split('/');
  const t = topic.split('/');
  for (let i = 0; i < f.length; i++) {
    if (f[i] === '#') return true;
    if (i >= t.length || (f[i] !== '+' && f[i] !== t[i])) return false;
  }
  return f.length === t.length;
}

// The numbers of `sent` that pelvaro acknowledged to the broker in any of `sessions`, as publisher entries.
export function acknowledged(sessions, sent) {
  const acked = new Set(sessions.flatMap((s) => [...s.acked]));
  return sent.filter((s) => acked.has(s.n));
}

// A session's acknowledged messages are the first ones it was queued: what was queued and not acknowledged
// can only be the tail still in flight when the session ended. Returns that tail's length.
export function unacknowledgedTail(session) {
  let k = 0;
  while (k < session.numbers.length && session.acked.has(session.numbers[k])) k++;
  const rest = session.numbers.slice(k);
  if (rest.some((n) => session.acked.has(n))) {
    throw new Error(`${session.client}: acknowledged after an unacknowledged message (#${session.numbers[k]})`);
  }
  return rest.length;
}
