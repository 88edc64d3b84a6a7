// One method per shell command. The method name is the command's name in
// lower camel case and its parameters are the command's arguments in order;
// the rows that differ are written out in adapter.ts.

// Parameters that are sent as a default when the caller leaves them out;
// every other omitted parameter is left out of the argument object.
type Defaults = Record<string, unknown>;

export interface RuleMethod {
  command: string;
  params: readonly string[];
  defaults?: Defaults;
}

const orNull = (...names: string[]): Defaults => Object.fromEntries(names.map((n) => [n, null]));

// command → parameters (and defaults), by area.
const TABLE: Record<string, readonly string[] | [readonly string[], Defaults]> = {
  // session and account
  session_restore: [],
  verify_email: ['code'],
  resend_verification: [],
  cancel_verification: [],
  request_password_reset: ['serverUrl', 'login'],
  resend_password_reset: [],
  confirm_password_reset: ['code', 'newPassword'],
  cancel_password_reset: [],
  login: ['serverUrl', 'username', 'password'],
  logout: [],
  change_password: ['currentPassword', 'newPassword'],
  logout_others: [],
  delete_account: ['password'],
  restore_account: ['serverUrl', 'username', 'password'],
  change_username: ['username', 'password'],
  get_consents: [],
  set_email_consent: ['give'],
  set_status: ['status'],
  check_availability: ['serverUrl', 'username', 'email'],
  // shell, window and desktop
  set_close_to_tray: ['enabled'],
  get_autostart: [],
  set_autostart: ['enabled'],
  get_autostart_hidden: [],
  set_autostart_hidden: ['hidden'],
  set_locale: ['locale'],
  set_attention: ['attention'],
  focus_main_window: [],
  request_attention: [],
  set_fullscreen: ['enabled'],
  minimize_window: [],
  open_link: ['url'],
  get_capabilities: [],
  get_permissions: [],
  request_permission: ['kind'],
  set_away: ['away'],
  // state and messages
  get_snapshot: [],
  list_messages: [['channelId', 'before', 'limit', 'after'], orNull('before', 'limit')],
  send_draft: ['channelId', 'draft'],
  retry_message: ['nonce'],
  discard_message: ['nonce'],
  edit_message: ['channelId', 'messageId', 'content'],
  edit_message_with: ['channelId', 'messageId', 'content', 'plain'],
  delete_message: ['channelId', 'messageId'],
  send_typing: ['channelId'],
  mark_read: ['channelId'],
  click_component: ['channelId', 'messageId', 'customId'],
  // uploads and downloads
  cancel_upload: ['uploadId'],
  download_attachment: ['url', 'filename'],
  open_downloaded: ['path'],
  reveal_downloaded: ['path'],
  downloads_present: ['paths'],
  // polls, reactions, transcripts, translation, gifs
  vote_poll: ['channelId', 'messageId', 'answerIds'],
  end_poll: ['channelId', 'messageId'],
  poll_voters: ['channelId', 'messageId', 'answerId', 'after', 'limit'],
  react: ['channelId', 'messageId', 'emoji'],
  unreact: ['channelId', 'messageId', 'emoji'],
  reaction_users: ['channelId', 'messageId', 'emoji', 'after', 'limit'],
  remove_reaction: ['channelId', 'messageId', 'emoji', 'userId'],
  clear_reactions: ['channelId', 'messageId', 'emoji'],
  request_transcript: ['channelId', 'messageId', 'attachmentId'],
  translate_message: ['channelId', 'messageId', 'lang', 'attachmentId'],
  translation_settings: [],
  update_translation_settings: ['languages', 'auto'],
  set_translation_consent: ['given'],
  gif_status: [],
  trending_gifs: ['locale', 'cursor', 'limit'],
  search_gifs: ['query', 'locale', 'cursor', 'limit'],
  gif_categories: ['locale'],
  // friends, blocks and direct conversations
  open_dm: [['recipientIds', 'name'], orNull('name')],
  leave_dm: ['channelId'],
  add_friend: ['username'],
  accept_friend: ['userId'],
  remove_friend: ['userId'],
  block_user: ['userId'],
  unblock_user: ['userId'],
  // service administration
  admin_overview: [],
  admin_users: [],
  admin_guilds: [['includeReview'], { includeReview: false }],
  admin_set_plan: ['guildId', 'plan'],
  // entitlements, profile and tags
  get_entitlements: [],
  refresh_entitlements: [],
  update_me: ['request'],
  set_guild_tag: ['guildId', 'tag'],
  clear_guild_tag: ['guildId'],
  wear_tag: ['guildId'],
  set_member_tag: ['guildId', 'tag'],
  set_guild_nick: ['guildId', 'nick'],
  clear_guild_profile: [['guildId', 'userId', 'part'], orNull('part')],
  // guilds, roles, members and moderation
  create_guild: ['name'],
  update_guild: ['guildId', 'request'],
  refresh_guild: ['guildId'],
  transfer_guild: ['guildId', 'userId', 'password'],
  delete_guild: ['guildId', 'password'],
  create_role: ['guildId', 'request'],
  update_role: ['guildId', 'roleId', 'request'],
  reorder_roles: ['guildId', 'positions'],
  delete_role: ['guildId', 'roleId'],
  set_member_role: ['guildId', 'userId', 'roleId', 'assigned'],
  kick_member: ['guildId', 'userId'],
  ban_member: [['guildId', 'userId', 'reason'], orNull('reason')],
  unban_member: ['guildId', 'userId'],
  list_bans: ['guildId'],
  nudge_member: ['guildId', 'userId'],
  list_bots: ['guildId'],
  create_bot: ['guildId', 'name'],
  reset_bot_token: ['guildId', 'botId'],
  delete_bot: ['guildId', 'botId'],
  report: [['target', 'reason', 'details'], orNull('details')],
  guild_reports: [['guildId', 'status', 'before', 'limit'], orNull('status', 'before', 'limit')],
  set_report_status: ['guildId', 'reportId', 'status'],
  // channels and invites
  create_channel: ['guildId', 'request'],
  update_channel: ['channelId', 'request'],
  reorder_channels: ['guildId', 'positions'],
  delete_channel: ['channelId'],
  create_invite: [['guildId', 'options'], { options: {} }],
  list_invites: ['guildId'],
  delete_invite: ['code'],
  join_invite: ['code'],
  preview_invite: [['code', 'serverUrl'], orNull('serverUrl')],
  // guild extras
  list_webhooks: ['channelId'],
  create_webhook: ['channelId', 'name'],
  update_webhook: ['webhookId', 'request'],
  rotate_webhook_token: ['webhookId'],
  delete_webhook: ['webhookId'],
  send_webhook_message: ['webhookId', 'request'],
  edit_webhook_message: ['webhookId', 'messageId', 'request'],
  delete_webhook_message: ['webhookId', 'messageId'],
  webhook_url: ['webhookId', 'token'],
  rename_emoji: ['guildId', 'emojiId', 'name'],
  delete_emoji: ['guildId', 'emojiId'],
  linked_ids: ['guildId'],
  set_linked_id: ['guildId', 'provider', 'externalId', 'userId'],
  remove_linked_id: ['guildId', 'provider', 'externalId'],
  my_linked_ids: ['guildId'],
  remove_my_linked_id: ['guildId', 'provider'],
  audit_log: ['guildId', 'query'],
  discover_guilds: ['query'],
  guild_preview: ['guildId'],
  join_guild: ['guildId'],
  request_join: [['guildId', 'message'], orNull('message')],
  withdraw_join_request: ['guildId'],
  join_requests: [['guildId', 'cursor', 'limit'], orNull('cursor', 'limit')],
  approve_join_request: ['guildId', 'userId'],
  reject_join_request: [['guildId', 'userId', 'reason'], orNull('reason')],
  set_guild_access: ['guildId', 'access', 'description', 'category', 'locale'],
  former_author: ['guildId', 'userId'],
  // voice
  join_voice: [['channelId', 'replaceOtherDevice'], { replaceOtherDevice: false }],
  leave_voice: [],
  voice_room_stats: ['channelId'],
  set_direct_voice_consent: ['accepted'],
  direct_pairs: [],
  retry_direct_pair: ['userId'],
  move_voice_member: [['guildId', 'userId', 'channelId', 'connectionId'], orNull('connectionId')],
  disconnect_voice_member: [['guildId', 'userId', 'connectionId'], orNull('connectionId')],
  set_self_mute: ['muted'],
  set_self_deaf: ['deafened'],
  set_user_volume: ['userId', 'volume'],
  set_stream_volume: ['userId', 'volume'],
  get_user_volumes: [],
  set_push_to_talk: ['pressed'],
  get_ptt_binding: [],
  set_ptt_binding: ['binding'],
  set_keybinds: ['binds'],
  // cameras
  watch_camera: ['userId', 'layer'],
  unwatch_camera: ['userId'],
  show_inline_camera: ['userId'],
  hide_inline_camera: ['userId'],
  camera_state: [],
  get_camera_device: [],
  set_camera_device: ['deviceId'],
  start_desktop_camera: [['deviceId', 'resolution'], orNull('deviceId', 'resolution')],
  stop_desktop_camera: [],
  set_camera_paused: ['paused'],
  camera_preview_image: [],
  // screen share and streams
  list_share_sources: [],
  share_preview: ['kind', 'sourceId'],
  share_modes: [],
  start_screen_share: ['sourceId', 'kind', 'resolution', 'fps', 'content', 'cursor', 'audio', 'mode'],
  update_screen_share: ['settings'],
  stop_screen_share: [],
  watch_stream: [['userId', 'popout'], { popout: true }],
  open_stream_window: ['userId'],
  show_inline_stream: ['userId'],
  hide_inline_stream: [['userId'], orNull('userId')],
  set_inline_viewports: ['tiles'],
  stop_watching: ['userId'],
  stream_visibility: [],
  // overlay
  set_overlay: ['config'],
  set_overlay_roster: ['people'],
  set_overlay_placing: ['placing'],
  // notifications and deep links
  get_notification_settings: [],
  update_notification_settings: ['patch'],
  set_viewing_channel: ['channelId'],
  test_notification: [],
  take_pending_deep_link: [],
  // audio and sounds
  list_audio_devices: [],
  get_audio_settings: [],
  set_audio_settings: ['settings'],
  set_mic_test: ['enabled'],
  subscribe_audio_levels: ['enabled'],
  play_sound: ['sound'],
  preview_sound: [['sound', 'set'], orNull('set')],
  // personal settings
  get_personal_settings: [],
  refresh_personal_settings: [],
  update_personal_settings: ['patch'],
  status_color_presets: [],
  status_color_warnings: ['colors', 'background'],
  // updates
  get_update_status: [],
  check_for_updates: [],
  install_update: [],
  defer_update: [],
};

export function camelName(command: string): string {
  return command.replace(/_([a-z])/g, (_m, c: string) => c.toUpperCase());
}

export const RULE_METHODS: ReadonlyMap<string, RuleMethod> = new Map(
  Object.entries(TABLE).map(([command, entry]) => {
    const [params, defaults] = Array.isArray(entry[0]) ? (entry as [readonly string[], Defaults]) : [entry as readonly string[], undefined];
    return [camelName(command), { command, params, defaults }];
  }),
);

// Commands invoked without the adapter: by the views that need their raw
// answers, by the overlay page, or not at all.
export const UNWRAPPED_COMMANDS = ['attachment_bytes', 'attachment_text', 'set_viewer_camera', 'overlay_state', 'transcription_available'] as const;

export const EVENT_CHANNELS = {
  onEvent: 'client://event',
  onKeybind: 'keybind://action',
  onInlineFailed: 'inline://failed',
  onVideoSize: 'inline://video-size',
  onStreamVolume: 'volume://stream',
  onOverlayPlaced: 'overlay://placed',
  onDeepLink: 'deeplink://open',
  onUpdateStatus: 'update://status',
} as const;
