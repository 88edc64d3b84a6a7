// The user's own profile in one community: a banner and an avatar through the
// cropper and a tag of their own, kept by the service.
import assert from 'node:assert/strict';
import { api, flow, session, rest, shot, problems, openUserSettings, PASSWORD } from './harness.mjs';

const PNG_4X2 = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAEUlEQVR4nGP4z8AARwxI7P8AZ7IH+SY4448AAAAASUVORK5CYII=';

async function pickPicture(input, name) {
  await session.script(
    `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], arguments[1], { type: 'image/png' }));
    const input = document.querySelector(arguments[2]);
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));`,
    PNG_4X2,
    name,
    input,
  );
}

export const guildProfile = flow('sets a community banner, avatar and own tag, and the service keeps them', async () => {
  // The pictures of a community profile come with a paid plan; the plan page reads
  // the plan again.
  await rest('POST', '/__control/tier', { username: 'demo', tier: 'velmora' });
  await openUserSettings('tier');
  await session.waitFor('[data-card="velmora"].mine', { timeoutMs: 20_000 });
  await openUserSettings('profile');
  await (await session.waitFor('#ptab-servers')).click();
  await session.waitFor('[data-guild-profile]');
  // the demo community, which the user owns
  const guildId = await session.script('return document.querySelector(\'nav [data-guild][aria-label^="Oru Demo"]\')?.dataset.guild');
  assert.ok(guildId, 'the strip names the demo guild');
  await session.script(
    `const s = document.querySelector('#set-guildProfileServer select'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    guildId,
  );
  await session.waitFor(`[data-guild-profile="${guildId}"]`);
  assert.equal(await session.script('return document.querySelector("[data-guild-profile] .banner.locked") === null'), true, 'the pictures are open to the plan');

  for (const [kind, title] of [['member-banner', 'Crop your banner'], ['member-avatar', 'Crop your picture']]) {
    await pickPicture(`input[data-file="${kind}"]`, `${kind}.png`);
    await session.waitFor('.dialog', { text: title });
    await session.until('return !!document.querySelector(".dialog [data-crop-stage] img")', { what: 'the picture in the cropper' });
    await (await session.waitFor('.dialog button.primary', { text: 'Apply' })).click();
    await session.waitFor(`[data-remove="${kind}"]`, { timeoutMs: 30_000 });
  }
  // the card draws what the service sent back: its picture addresses load
  await session.until(
    `const img = document.querySelector('[data-guild-profile] .avatar img');
     return !!img && img.complete && img.naturalWidth > 0 && /^url\\(/.test(getComputedStyle(document.querySelector('[data-guild-profile] .banner')).backgroundImage);`,
    { what: 'the community avatar and banner on the card', timeoutMs: 20_000 },
  );

  await (await session.find('[data-action="tag-design"]')).click();
  await session.waitFor('[data-tag-designer] input.input');
  await session.script(
    `const el = document.querySelector(arguments[0]); el.focus(); el.value = arguments[1]; el.dispatchEvent(new Event('input', { bubbles: true }));`,
    '[data-tag-designer] input.input',
    'OWN',
  );
  await (await session.waitFor('[data-action="tag-save"]:not([disabled])')).click();
  await session.waitFor('[data-guild-profile] [data-own-tag="OWN"]', { timeoutMs: 20_000 });
  await session.until('return !document.querySelector("[data-tag-designer]")', { what: 'the designer to close' });
  await shot('guild-profile');

  // What the service keeps: the member's own banner, avatar and tag, the pictures
  // served at the addresses the window draws them from.
  const token = `Bearer ${(await rest('POST', '/v1/auth/login', { username: 'demo', password: `${PASSWORD}-2` })).token}`;
  const me = await rest('GET', '/v1/users/@me', undefined, token);
  const members = await rest('GET', `/v1/guilds/${guildId}/members`, undefined, token);
  const mine = members.find((m) => m.user.id === me.id)?.member;
  assert.ok(mine?.banner && mine?.avatar, `the member's pictures: ${JSON.stringify(mine)}`);
  assert.equal(mine.tag?.text, 'OWN');
  for (const [kind, hash] of [['member-banners', mine.banner], ['member-avatars', mine.avatar]]) {
    const res = await fetch(`${api}/v1/media/${kind}/${guildId}/${me.id}/${hash}`);
    assert.equal(res.status, 200, kind);
    assert.match(res.headers.get('content-type') ?? '', /^image\//, kind);
  }
  await rest('POST', '/__control/tier', { username: 'demo', tier: 'free' });
  assert.deepEqual(await problems(), []);
});
