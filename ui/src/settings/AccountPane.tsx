// The account sub-tab's pane: for a Zalo account the overview of its window,
// sending and contacts with the hidden-chat PIN; Facebook's pane is not in
// this build yet.
import type { Account, LiveStatus } from "../lib/api";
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
  if (account.kind === "facebook")
    return <div className="screen-missing muted">Màn hình "Tài khoản" chưa có trong bản này.</div>;
  return (
    <AccountOverviewPane
      account={account}
      connected={account.status === "logged_in"}
      live={live}
      refreshLive={refreshLive}
    />
  );
}
