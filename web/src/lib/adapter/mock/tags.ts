// The emulated service's check of a guild tag (a guild's own or a member's).
import { ErrorCode as C } from '../errors';
import {
  isSimpleTagStyle,
  TAG_DEFAULT_BACKGROUND,
  TAG_FONTS,
  TAG_SHAPES,
  tagStyleContrast,
  tagTextColorFor,
  tagTextProblem,
  type TagStyle,
} from '../../rules/tags';
import { invalid, refuse } from './refusals';
import type { Rec } from './world';

const colour = (v: unknown, fallback: number) => (Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 0xffffff ? (v as number) : fallback);

export function checkGuildTag(raw: unknown, stylingAllowed: boolean): { text: string; style: TagStyle } {
  const tag = (raw ?? {}) as Rec;
  const text = String(tag.text ?? '').normalize('NFC');
  const problem = tagTextProblem(text);
  if (problem === 'reserved') throw invalid([['tag.text', 'this tag is reserved']]);
  if (problem) throw invalid([['tag.text', 'a tag is 1 to 8 letters or digits']]);
  const s = (tag.style ?? {}) as Rec;
  const background = colour(s.background, TAG_DEFAULT_BACKGROUND);
  const gradient = s.gradient == null ? null : { to: colour(s.gradient.to, background), angle: Number(s.gradient.angle ?? 0) };
  if (gradient && !(Number.isInteger(gradient.angle) && gradient.angle >= 0 && gradient.angle <= 359)) {
    throw invalid([['tag.style.gradient.angle', '0 to 359 degrees']]);
  }
  const emoji = s.emoji == null ? null : { id: s.emoji.id == null ? null : String(s.emoji.id), name: String(s.emoji.name ?? '') };
  if (emoji?.id) throw invalid([['tag.style.emoji', 'custom emoji are not supported yet']]);
  const style: TagStyle = {
    shape: (TAG_SHAPES as readonly string[]).includes(s.shape) ? s.shape : 'pill',
    font: (TAG_FONTS as readonly string[]).includes(s.font) ? s.font : 'sans',
    background,
    gradient,
    textColor: colour(s.textColor, tagTextColorFor(background)),
    emoji,
  };
  if (tagStyleContrast(style) < 3) throw invalid([['tag.style.textColor', 'the text needs a contrast of at least 3:1 on the background']]);
  if (!stylingAllowed && !isSimpleTagStyle(style)) throw refuse(C.TAG_STYLE_NOT_ALLOWED, 'tag styling is not allowed');
  return { text, style };
}
