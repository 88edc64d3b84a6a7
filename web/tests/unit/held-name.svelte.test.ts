import { describe, expect, it } from 'vitest';
import { HeldName } from '../../src/lib/views/common/heldName.svelte';

// A name field beside a stand-in service: `service` is the name it holds, `sent`
// the names the field's saves sent. A save waits until `answer(true|false)`;
// a taken name becomes the service's.
function field(first = 'botlar') {
  const f = new HeldName(first);
  const world = { service: first as string | null, sent: [] as string[] };
  let answer: ((ok: boolean) => void) | null = null;
  const save = (name: string) => {
    world.sent.push(name);
    return new Promise<boolean>((done) => {
      answer = (ok) => {
        if (ok) world.service = name;
        done(ok);
      };
    });
  };
  const type = (text: string) => {
    f.text = text;
    f.input();
  };
  // leaves the field, and the save (if one went out) is answered `ok`
  const leave = async (ok = true) => {
    const left = f.leave(() => world.service, save);
    answer?.(ok);
    answer = null;
    await left;
  };
  // leaves the field; the save stays out until `settle`
  const start = () => ({ left: f.leave(() => world.service, save) });
  const settle = async (ok: boolean, left: Promise<void>) => {
    answer!(ok);
    answer = null;
    await left;
  };
  // someone else renames the thing, or the service echoes a save
  const told = (name: string) => {
    world.service = name;
    f.follow(name);
  };
  return { f, world, type, leave, start, settle, told };
}

describe('a name field saved on leaving', () => {
  it('follows a rename while unchanged, also when typed back to its name, and then sends nothing', async () => {
    for (const typed of [null, 'botlarx', 'botla']) {
      const { f, world, type, leave, told } = field();
      if (typed) {
        type(typed);
        type('botlar');
      }
      told('robotlar');
      expect(f.text).toBe('robotlar');
      await leave();
      expect(world.sent).toEqual([]);
    }
  });

  it('keeps changed text over a rename by someone else and sends it on leaving', async () => {
    const { f, world, type, leave, told } = field();
    type('yapay');
    told('makineler');
    expect(f.text).toBe('yapay');
    await leave();
    expect(world.sent).toEqual(['yapay']);
  });

  it('puts back the held name for a blank text or the held name itself, sending nothing', async () => {
    for (const typed of ['   ', '  botlar ']) {
      const { f, world, type, leave } = field();
      type(typed);
      await leave();
      expect(f.text).toBe('botlar');
      expect(world.sent).toEqual([]);
    }
  });

  it('after a refused save shows the held name, and a focus-and-leave does not send the refused text again', async () => {
    const { f, world, type, leave, told } = field();
    type('yasak');
    await leave(false);
    expect(f.text).toBe('botlar');
    await leave();
    // and it follows a later rename again
    told('robotlar');
    expect(f.text).toBe('robotlar');
    expect(world.sent).toEqual(['yasak']);
  });

  it('judges text typed during a refused save against the held name', async () => {
    // typed on: the text stays and is sent next
    {
      const { f, world, type, leave, start, settle } = field();
      type('yasak');
      const { left } = start();
      type('başka');
      await settle(false, left);
      expect(f.text).toBe('başka');
      await leave();
      expect(world.sent).toEqual(['yasak', 'başka']);
    }
    // typed back to the held name: no change, so a rename shows
    {
      const { f, world, type, leave, start, settle, told } = field();
      type('yasak');
      const { left } = start();
      type('botlar');
      await settle(false, left);
      told('robotlar');
      expect(f.text).toBe('robotlar');
      await leave();
      expect(world.sent).toEqual(['yasak']);
    }
  });

  it('judges text typed during its own save against the name being saved', async () => {
    // typed back to the name being saved: no change, so a later rename shows
    {
      const { f, world, type, leave, start, settle, told } = field();
      type('ilk');
      const { left } = start();
      type('ilkx');
      type('ilk');
      await settle(true, left);
      told('ilk');
      told('robotlar');
      expect(f.text).toBe('robotlar');
      await leave();
      expect(world.sent).toEqual(['ilk']);
    }
    // typed back to the old name: the text stays over the save's echo, and is sent
    {
      const { f, world, type, leave, start, settle, told } = field();
      type('yeni');
      const { left } = start();
      type('botlar');
      told('yeni');
      await settle(true, left);
      expect(f.text).toBe('botlar');
      await leave();
      expect(world.sent).toEqual(['yeni', 'botlar']);
    }
  });

  it('shows the service\'s new name when the user types back to the name the field took', () => {
    const { f, type, told } = field();
    type('botlarx');
    told('robotlar');
    expect(f.text).toBe('botlarx');
    type('botlar');
    expect(f.text).toBe('robotlar');
    expect(f.edited).toBe(false);
  });

  it('sends the held name typed back during a save of another name, after it', async () => {
    const f = new HeldName('botlar');
    let service = 'botlar';
    const sent: string[] = [];
    const answers: Array<() => void> = [];
    const save = (name: string) => {
      sent.push(name);
      return new Promise<boolean>((done) => answers.push(() => ((service = name), done(true))));
    };
    f.text = 'yeni';
    f.input();
    const first = f.leave(() => service, save);
    f.text = 'botlar';
    f.input();
    const second = f.leave(() => service, save);
    answers[0]();
    f.follow('yeni');
    await first;
    expect(f.text).toBe('botlar');
    answers[1]();
    f.follow('botlar');
    await second;
    expect(sent).toEqual(['yeni', 'botlar']);
    expect(service).toBe('botlar');
    expect(f.text).toBe('botlar');
  });

  it('shows a rename by someone else that the service reports after its own save and before that save\'s answer', async () => {
    const { f, world, type, start, settle, told } = field();
    type('yeni');
    const { left } = start();
    told('yeni');
    told('başkası');
    expect(f.text).toBe('yeni');
    await settle(true, left);
    world.service = 'başkası';
    expect(f.text).toBe('başkası');
  });

  it('leaves a field started afresh alone when an earlier save is refused, and sends nothing for a thing gone', async () => {
    for (const typed of [null, 'oyuncular']) {
      const { f, world, type, leave, start, settle } = field();
      type('yasak');
      const { left } = start();
      f.reset('oyuncu');
      if (typed) type(typed);
      await settle(false, left);
      expect(f.text).toBe(typed ?? 'oyuncu');
      expect(f.edited).toBe(!!typed);
      world.service = null;
      await leave();
      expect(world.sent).toEqual(['yasak']);
    }
  });
});
