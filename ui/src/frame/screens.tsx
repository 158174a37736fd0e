// The screen of each tab. A screen lives only while shown and is created anew
// for every account; tabs whose screens this build does not have yet say so.
import type { Account, LiveStatus } from "../lib/api";
import { ZaloView } from "../lib/ZaloView";
import { FacebookView } from "../facebook/FacebookView";
import { FbComposeView } from "../facebook/FbComposeView";
import { FbGroupsView } from "../facebook/FbGroupsView";
import { FbPostsView } from "../facebook/FbPostsView";
import { JobsView } from "../jobs/JobsView";
import { AutoReplyView } from "../screens/autoreply/AutoReplyView";
import { ContactsView } from "../screens/contacts/ContactsView";
import { FriendsView } from "../screens/friends/FriendsView";
import { SendView } from "../send/SendView";
import { AccountPane } from "../settings/AccountPane";
import { AccountSettingsView } from "../settings/AccountSettingsView";
import { tabsFor } from "./logic";

export interface ScreenProps {
  tab: string;
  account: Account;
  live: LiveStatus | null;
  refreshLive: () => Promise<void>;
  contactsNonce: number;
  syncing: boolean;
  onSync: () => void;
  // switches the tab row to another tab (onSend, onQueued, onCompose, onOpenFacebook)
  request: (tab: string) => void;
}

export function Screen(props: ScreenProps) {
  const { tab, account } = props;
  if (tab === "zalo") return <ZaloView account={account} />;
  if (tab === "contacts")
    return (
      <ContactsView
        account={account}
        syncNonce={props.contactsNonce}
        syncing={props.syncing}
        onSync={props.onSync}
        onSend={() => props.request("send")}
      />
    );
  if (tab === "facebook") return <FacebookView account={account} live={props.live} refreshLive={props.refreshLive} />;
  if (tab === "fbgroups")
    return (
      <FbGroupsView
        account={account}
        onOpenFacebook={() => props.request("facebook")}
        onCompose={() => props.request("fbcompose")}
      />
    );
  if (tab === "fbcompose")
    return (
      <FbComposeView
        account={account}
        onOpenFacebook={() => props.request("facebook")}
        onQueued={() => props.request("fbposts")}
      />
    );
  if (tab === "fbposts") return <FbPostsView account={account} onOpenFacebook={() => props.request("facebook")} />;
  if (tab === "jobs") return <JobsView account={account} />;
  if (tab === "friends") return <FriendsView account={account} />;
  if (tab === "settings")
    return (
      <AccountSettingsView
        account={account}
        pane={<AccountPane account={account} live={props.live} refreshLive={props.refreshLive} />}
      />
    );
  if (tab === "send") return <SendView account={account} onQueued={() => props.request("jobs")} />;
  if (tab === "reply") return <AutoReplyView account={account} />;
  const label = tabsFor(account).find((t) => t.id === tab)?.label ?? tab;
  return <div className="screen-missing muted">Màn hình "{label}" chưa có trong bản này.</div>;
}
