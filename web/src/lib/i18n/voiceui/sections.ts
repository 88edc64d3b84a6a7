// The dictionary sections the voice texts add to or complete, put together
// the same way in every language.
/* eslint-disable @typescript-eslint/no-explicit-any */
type Obj = Record<string, any>;

export function voiceSections<
  B extends { settingsMap: { sections: Obj; items?: Obj } },
  P extends { voice: Obj; voiceMod: Obj; voiceView: Obj; stats: Obj; devices: Obj },
  N extends { audio: Obj },
  V extends { voice: Obj; devices: Obj; voiceView: Obj; stats: Obj; audio: Obj; room: Obj; keybinds: Obj; overlay: Obj; settingsMap: { sections: Obj; items: Obj } },
>(base: B, people: P, nav: N, v: V) {
  return {
    settingsMap: {
      ...base.settingsMap,
      sections: { ...base.settingsMap.sections, ...v.settingsMap.sections },
      items: { ...(base.settingsMap.items ?? {}), ...v.settingsMap.items },
    } as Omit<B['settingsMap'], 'sections' | 'items'> & { sections: B['settingsMap']['sections'] & V['settingsMap']['sections']; items: NonNullable<B['settingsMap']['items']> & V['settingsMap']['items'] },
    voice: { ...people.voice, ...v.voice } as P['voice'] & V['voice'],
    devices: { ...people.devices, ...v.devices } as P['devices'] & V['devices'],
    voiceView: { ...people.voiceView, ...v.voiceView } as P['voiceView'] & V['voiceView'],
    stats: { ...people.stats, ...v.stats } as P['stats'] & V['stats'],
    audio: { ...nav.audio, ...v.audio } as N['audio'] & V['audio'],
    room: v.room as V['room'],
    keybinds: v.keybinds as V['keybinds'],
    overlay: v.overlay as V['overlay'],
  };
}
