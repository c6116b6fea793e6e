// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { createTranslator, EN_MESSAGES } from "../../shared/i18n";
import { fail, installFakeShell, ok, removeFakeShell } from "../testing/fakeShell";
import { PresencePublisher, presenceTexts, type PresenceInput } from "./presence";

const t = createTranslator(EN_MESSAGES);
const input = (state: string, connectedAtMs: number | null = null, affiliateInviteUrl: string | null = null): PresenceInput => ({
  state,
  ...presenceTexts(t, state, "mode.global", { id: "n1", name: " Tokyo " }),
  affiliateInviteUrl,
  connectedAtMs,
});

afterEach(() => removeFakeShell());

describe("presence texts", () => {
  it.each([
    ["connecting", "mode.global", { id: "n1", name: " Tokyo " }, "Started", "Tokyo"],
    ["disconnected", "mode.split", { id: " n1 ", name: " " }, "Stopped", "n1"],
    ["connected", "mode.smart", null, "Started", EN_MESSAGES["discordPresence.autoNode"]],
    ["error", "mode.direct", { id: "n1", name: "Tokyo" }, "Stopped", EN_MESSAGES["discordPresence.noNode"]],
  ])("%s in %s", (state, mode, node, status, subtitle) => {
    const texts = presenceTexts(t, state, mode, node);
    expect(texts.titleText).toContain(status);
    expect(texts.subtitleText).toBe(subtitle);
  });
});

describe("presence publisher", () => {
  it("sends nothing while the build has no application id", async () => {
    const shell = installFakeShell({ "discord:syncPresence": () => ok({ ok: true }) });
    await new PresencePublisher("  ").publish(input("connected", 5));
    expect(shell.channels()).toEqual([]);
  });

  it("publishes in order, once per distinct activity, and again after a failure or a stop", async () => {
    let failNext = false;
    const shell = installFakeShell({
      "discord:syncPresence": () => (failNext ? fail("DISCORD_PRESENCE_STATE_LOCK_FAILED") : ok({ ok: true })),
      "discord:stop": () => ok(null),
    });
    const publisher = new PresencePublisher("123456");
    void publisher.publish(input("connecting"));
    void publisher.publish(input("connecting"));
    await publisher.publish(input("connected", 1000));
    failNext = true;
    await publisher.publish(input("disconnected"));
    failNext = false;
    await publisher.publish(input("disconnected"));
    await publisher.stop();
    await publisher.publish(input("disconnected"));
    expect(shell.channels()).toEqual([
      "discord:syncPresence",
      "discord:syncPresence",
      "discord:syncPresence",
      "discord:syncPresence",
      "discord:stop",
      "discord:syncPresence",
    ]);
    const activities = shell.calls.filter((c) => c.channel === "discord:syncPresence").map((c) => JSON.parse((c.payload as { activityJson: string }).activityJson));
    expect(activities[0].timestamps).toBeUndefined();
    expect(activities[1].timestamps).toEqual({ start: 1000 });
    expect((shell.calls[0].payload as { applicationId: string }).applicationId).toBe("123456");
  });
});
