// The dictionary sections the settings texts add to or complete, put together
// the same way in every language.
/* eslint-disable @typescript-eslint/no-explicit-any */
type Obj = Record<string, any>;

export function settingsSections<
  N extends { settingsMap: { groups: Obj; pages: Obj; sections: Obj }; guildTag: Obj },
  P extends { guildProfile: Obj },
  M extends { translate: { consent: Obj } },
  S extends {
    settingsMap: { groups: Obj; pages: Obj; sections: Obj };
    translateConsentMore: string;
    translateSettings: Obj;
    profile: Obj;
    profileMore: { ownTagNote: string; leadServers: string; tabs: string };
    appearance: Obj;
    emailConsent: Obj;
    personal: Obj;
    guildProfile: Obj;
    guildTag: Obj;
  },
>(nav: N, people: P, media: M, s: S) {
  return {
    settingsMap: {
      ...nav.settingsMap,
      ...s.settingsMap,
      groups: { ...nav.settingsMap.groups, ...s.settingsMap.groups } as N['settingsMap']['groups'] & S['settingsMap']['groups'],
      pages: { ...nav.settingsMap.pages, ...s.settingsMap.pages } as N['settingsMap']['pages'] & S['settingsMap']['pages'],
      sections: { ...nav.settingsMap.sections, ...s.settingsMap.sections } as N['settingsMap']['sections'] & S['settingsMap']['sections'],
    } as Omit<N['settingsMap'] & S['settingsMap'], 'groups' | 'pages' | 'sections'> & {
      groups: N['settingsMap']['groups'] & S['settingsMap']['groups'];
      pages: N['settingsMap']['pages'] & S['settingsMap']['pages'];
      sections: N['settingsMap']['sections'] & S['settingsMap']['sections'];
    },
    translate: {
      ...media.translate,
      consent: { ...media.translate.consent, more: s.translateConsentMore },
      settings: s.translateSettings,
    } as Omit<M['translate'], 'consent'> & { consent: M['translate']['consent'] & { more: string }; settings: S['translateSettings'] },
    profile: { ...s.profile, ...s.profileMore } as S['profile'] & S['profileMore'],
    appearance: s.appearance as S['appearance'],
    emailConsent: s.emailConsent as S['emailConsent'],
    personal: s.personal as S['personal'],
    guildProfile: { ...people.guildProfile, ...s.guildProfile } as P['guildProfile'] & S['guildProfile'],
    guildTag: { ...nav.guildTag, ...s.guildTag } as N['guildTag'] & S['guildTag'],
  };
}
