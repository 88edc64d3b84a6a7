// Drives the desktop program's real window through WebKitGTK's WebDriver,
// against the stand-in chat service on a loopback port: one program start,
// then the flows of every area in order (each area's flows are in a file of
// their own; what they share is in harness.mjs). Run it inside an X server and
// a D-Bus session with a keyring (CTest wraps it in xvfb-run, dbus-run-session
// and client-core/tests/with_keyring.sh).
//
//   node tests/window/run.mjs --oru <oru> --server <oru-chat-server> [--shots <dir>]
//                             [--notifications <oru-test-notifications>] [--tray <oru-test-tray>]
import { after, before, describe, it } from 'node:test';
import { join } from 'node:path';
import { problems, session, setUp, tearDown } from './harness.mjs';
import * as account from './account.mjs';
import * as community from './community.mjs';
import * as frame from './frame.mjs';
import * as messages from './messages.mjs';
import * as notifications from './notifications.mjs';
import * as profile from './profile.mjs';
import * as settings from './settings.mjs';
import * as tray from './tray.mjs';
import { arg } from './args.mjs';


// The order matters: a flow starts where the one before it left the window.
// ORU_WINDOW_FLOWS (a pattern of flow names) runs a few of them after the sign-in,
// for a quick look at one area.
const ALL_FLOWS = [
  account.signsIn,
  messages.loadsCodeFontAhead,
  account.signsInWithALateGateway,
  account.signsUpWithTheMailedCode,
  community.guildNotifications,
  community.createsChannel,
  community.communitySettings,
  community.givesRole,
  community.inviteJoins,
  community.bansAndUnbans,
  messages.editsChannel,
  messages.removesReaction,
  messages.votesInPoll,
  messages.completesEmoji,
  messages.sendsGif,
  messages.sendsPicture,
  messages.mentionIsCounted,
  community.communityIcon,
  community.privateChannel,
  community.uploadsEmoji,
  community.setsGuildTag,
  community.joinRequest,
  community.webhookPosts,
  community.builderPosts,
  notifications.showsTestNotification,
  notifications.notificationClickOpensChannel,
  notifications.trayCountsWhatWaits,
  settings.switchesLanguage,
  settings.searchesSettings,
  settings.notificationSettings,
  account.changesPassword,
  account.deletesAndRestores,
  account.handsOverAndDeletes,
  community.joinsFromDirectory,
  community.joinsWithInviteCode,
  settings.operatorPage,
  messages.reportsMessage,
  community.botTokenShownOnce,
  community.deletesCommunity,
  community.readsAuditLog,
  community.adminPagesInBothThemes,
  profile.guildProfile,
  // late: the window manager it runs leaves the X screen's focus changed
  frame.maximizesAndRestores,
  // it starts the program again
  settings.keepsThemeAcrossRestart,
  // the program ends in it
  tray.closeWithoutTrayHost,
  // last: it starts the program again, without the panel's stand-in
  tray.hiddenStartWithoutTray,
];
const only = process.env.ORU_WINDOW_FLOWS ? new RegExp(process.env.ORU_WINDOW_FLOWS) : null;
const FLOWS = only ? ALL_FLOWS.filter((f, i) => i === 0 || only.test(f.name)) : ALL_FLOWS;

describe('the desktop window against the stand-in service', () => {
  // The hooks belong to the suite: the file's own hooks would only run once
  // nothing is left running, and the children they end are what is left running.
  before(() =>
    setUp({
      oru: arg('--oru'),
      server: arg('--server'),
      shots: arg('--shots', join(process.cwd(), 'screenshots')),
      notifications: arg('--notifications'),
      tray: arg('--tray'),
    }),
  );
  after(() => tearDown());
  // A failing flow also says what went wrong in the page (script errors).
  for (const flow of FLOWS)
    it(flow.name, { todo: flow.todo }, async () => {
      try {
        await flow.run();
      } catch (e) {
        const seen = await problems().catch(() => []);
        if (seen.length) e.message += `; the page reported: ${seen.join(' | ')}`;
        const toasts = await session.script('return [...document.querySelectorAll(".toast")].map((t) => t.textContent.trim())').catch(() => []);
        if (toasts.length) e.message += `; the page showed: ${toasts.join(' | ')}`;
        throw e;
      }
    });
});
