// The chat preferences of this computer, one shared object: the chat settings
// page changes the default format while composers are open, and every writer
// stores the whole record, so none may hold a stale copy.
import { readText, writeText } from '../../storage';
import { readChatPrefs, type ChatPrefs } from './text';

export const CHAT_PREFS_KEY = 'oru.chat';

export const chatPrefs: ChatPrefs = $state(readChatPrefs(readText(CHAT_PREFS_KEY)));

export function saveChatPrefs(): void {
  writeText(CHAT_PREFS_KEY, JSON.stringify({ v: 2, ...chatPrefs }));
}

export function setDefaultFormat(format: ChatPrefs['format']): void {
  chatPrefs.format = format;
  saveChatPrefs();
}
