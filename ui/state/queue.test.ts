import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { setShell } from "../native/shell";
import { fakePage, settle, type FakePage } from "./testing/fake-page";

let harness: FakePage;

beforeEach(() => localStorage.clear());
afterEach(async () => {
  await harness?.page.teardown();
  setShell(undefined);
});

describe("clearing unread conversations", () => {
  it("marks each unread conversation read in turn; the first failure stops it and is shown", async () => {
    harness = fakePage();
    const { page } = harness;
    await page.start();
    await settle();
    page.queue.set({ unreadThreadIds: ["a", "b", "c"] });
    const transport = harness.transport;
    transport.queueWith = (operation) => {
      if (operation.threadId === "b") throw new Error("队列不可用");
      return { snapshot: transport.queueSnapshot, claimed: null };
    };
    expect(await page.clearUnreadThreads()).toBe(false);
    expect(transport.queueOperations.filter((o) => o.type === "markThreadRead").map((o) => o.threadId)).toEqual([
      "a",
      "b",
    ]);
    expect(page.state.error).toBe("队列不可用");

    transport.queueWith = () => ({ snapshot: transport.queueSnapshot, claimed: null });
    expect(await page.clearUnreadThreads()).toBe(true);
  });
});
