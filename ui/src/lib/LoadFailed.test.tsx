// Every list screen shows a failed load where its list would be, with the
// core's text and "Thử lại", until a load succeeds.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FbComposeView } from "../facebook/FbComposeView";
import { FbGroupsView } from "../facebook/FbGroupsView";
import { FbPostsView } from "../facebook/FbPostsView";
import { JobsView } from "../jobs/JobsView";
import { AutoReplyView } from "../screens/autoreply/AutoReplyView";
import { ContactsView } from "../screens/contacts/ContactsView";
import { FriendsView } from "../screens/friends/FriendsView";
import { SendView } from "../send/SendView";
import { account, FakeCore } from "../test/fakeCore";
import { resetTransport } from "../transport";
import { DialogProvider } from "./dialogs";
import { clearDrafts } from "./drafts";

afterEach(() => {
  cleanup();
  resetTransport();
  clearDrafts("");
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const zalo = account({ id: "a1", name: "Shop A", status: "logged_in" }) as never;
const fb = account({ id: "f1", name: "FB", kind: "facebook", status: "logged_in" }) as never;
const none = () => {};

// Records the core answers with for the commands a screen reads besides its list.
const RECORDS: Record<string, unknown> = {
  scheduler_info: { paused: false, quietNow: false, capped: false, dailyCap: 0, sentToday: 0 },
  fb_scheduler_info: { paused: false, quietNow: false, capped: false, dailyCap: 0, postedToday: 0 },
  account_settings: { autoReplyEnabled: false },
  friend_settings: { enabled: false, autoRecall: false, perDay: 20, gapSecs: 90, recallDays: 7, message: "", phoneMessage: "" },
  account_overview: { syncedAt: null },
};

const screens: Array<[string, string, () => ReactElement, string]> = [
  ["jobs", "list_jobs", () => <JobsView account={zalo} />, "Chưa có lệnh gửi nào"],
  ["friends", "friend_list", () => <FriendsView account={zalo} />, "Chưa có ai. Nhập file thành viên"],
  [
    "contacts",
    "list_contacts",
    () => <ContactsView account={zalo} syncNonce={0} syncing={false} onSync={none} onSend={none} />,
    "Chưa có dữ liệu.",
  ],
  ["send", "list_contacts", () => <SendView account={zalo} onQueued={none} />, "Chưa có người nhận."],
  ["auto-reply log", "auto_reply_log", () => <AutoReplyView account={zalo} />, "Chưa trả lời ai."],
  ["auto-reply rules", "list_auto_replies", () => <AutoReplyView account={zalo} />, "Chưa có luật nào."],
  ["Facebook groups", "fb_list_groups", () => <FbGroupsView account={fb} onOpenFacebook={none} onCompose={none} />, "Chưa có nhóm nào."],
  ["Facebook compose", "fb_list_groups", () => <FbComposeView account={fb} onOpenFacebook={none} onQueued={none} />, "Chưa có nhóm nào."],
  ["Facebook posts", "fb_list_posts", () => <FbPostsView account={fb} onOpenFacebook={none} />, "Chưa có bài nào."],
];

describe("a failed list load", () => {
  it.each(screens)("%s: shown in place of the list until Thử lại loads it", async (_, cmd, view, emptyText) => {
    let failing = true;
    const core = new FakeCore().install();
    core.answers = new Proxy({} as FakeCore["answers"], {
      get: (_t, name: string) => () => {
        if (name === cmd && failing) throw "Cơ sở dữ liệu đang bận";
        return name in RECORDS ? RECORDS[name] : [];
      },
    });
    render(<DialogProvider>{view()}</DialogProvider>);
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("Không tải được danh sách: Cơ sở dữ liệu đang bận");
    // the empty-list text is not what the user sees
    const empty = screen.queryByText(new RegExp(emptyText));
    expect(empty === null || empty.closest("[hidden]") !== null).toBe(true);
    failing = false;
    fireEvent.click(screen.getByRole("button", { name: "Thử lại" }));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(new RegExp(emptyText)).closest("[hidden]")).toBeNull();
  });
});
