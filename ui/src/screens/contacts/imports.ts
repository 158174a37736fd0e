// Turning the rows of a members or phone file into imported recipients: rows
// whose id is already listed are skipped, and so is an id that repeats inside
// one file (it is added once).
import type { Recipient } from "../../lib/recipients";

export interface MemberTarget {
  uid: string;
  name: string;
  groupId: string;
  groupName: string;
  isFriend?: boolean;
}
export interface PhoneTarget {
  phone: string;
  name: string;
}

const blank = (accountId: string) => ({
  accountId,
  avatar: null,
  source: "csv",
  hidden: false,
  raw: null,
  pinned: false,
  unread: 0,
  lastMsgAt: null,
  excluded: false,
  tags: [] as string[],
});

function addNew<T>(rows: T[], idOf: (r: T) => string, listed: Iterable<string>, make: (r: T) => Recipient) {
  const seen = new Set(listed);
  const added: Recipient[] = [];
  let skipped = 0;
  for (const r of rows) {
    const id = idOf(r);
    if (seen.has(id)) {
      skipped++;
      continue;
    }
    seen.add(id);
    added.push(make(r));
  }
  return { added, skipped };
}

export function membersToAdd(accountId: string, rows: MemberTarget[], listed: Iterable<string>) {
  return addNew(
    rows,
    (m) => m.uid,
    listed,
    (m) => ({
      ...blank(accountId),
      id: m.uid,
      kind: "member",
      name: m.name || m.uid,
      viaGroupId: m.groupId,
      viaGroupName: m.groupName,
    }),
  );
}

export function phonesToAdd(accountId: string, rows: PhoneTarget[], listed: Iterable<string>) {
  return addNew(
    rows,
    (p) => `p:${p.phone}`,
    listed,
    (p) => ({ ...blank(accountId), id: `p:${p.phone}`, kind: "phone", name: p.name || p.phone, phone: p.phone }),
  );
}
