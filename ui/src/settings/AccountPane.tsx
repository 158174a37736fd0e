// The account sub-tab's pane: for a Zalo account the overview of its window,
// sending and contacts with the hidden-chat PIN; for a Facebook account the
// state of its window and what the core stored about it.
import type { Account, LiveStatus } from "../lib/api";
import { FacebookAccountPane } from "../facebook/FacebookAccountPane";
import { AccountOverviewPane } from "../screens/contacts/AccountOverviewPane";

export function AccountPane({
  account,
  live,
  refreshLive,
}: {
  account: Account;
  live: LiveStatus | null;
  refreshLive: () => Promise<void>;
}) {
  if (account.kind === "facebook") return <FacebookAccountPane account={account} live={live} />;
  return (
    <AccountOverviewPane
      account={account}
      connected={account.status === "logged_in"}
      live={live}
      refreshLive={refreshLive}
    />
  );
}
