import { describe, expect, it } from 'vitest';
import { gifAddress } from '../../src/lib/views/messages/externalImages.svelte';

// Where GIF pictures may load from: the GIF service's media hosts over https, and the
// service the page talks to (loopback http only for a service on this machine).
describe('GIF picture addresses', () => {
  const real = 'https://api.vell.example';
  const local = 'http://127.0.0.1:41234';
  const cases: Array<[string, unknown, string | null, string | null]> = [
    ['a media host over https', 'https://media1.gifs.example/a.gif', real, 'https://media1.gifs.example/a.gif'],
    ['a media host in capitals', 'https://MEDIA0.gifs.example/a.gif', null, 'https://MEDIA0.gifs.example/a.gif'],
    ['a media host over http', 'http://media1.gifs.example/a.gif', real, null],
    ['another https host', 'https://evil.example/a.gif', real, null],
    ['a media host name inside another host', 'https://media1.gifs.example.evil.example/a.gif', real, null],
    ['the https service itself', 'https://api.vell.example/v1/gifs/media/a.gif', real, 'https://api.vell.example/v1/gifs/media/a.gif'],
    ['an address relative to the https service', '/v1/gifs/media/a.gif', real, 'https://api.vell.example/v1/gifs/media/a.gif'],
    ['the loopback service over http', 'http://127.0.0.1:41234/v1/gifs/media/a.gif', local, 'http://127.0.0.1:41234/v1/gifs/media/a.gif'],
    ['an address relative to the loopback service', '/v1/gifs/media/cat-1.gif', local, 'http://127.0.0.1:41234/v1/gifs/media/cat-1.gif'],
    ['another port on loopback', 'http://127.0.0.1:9/a.gif', local, null],
    ['another loopback name than the service', 'http://localhost:41234/a.gif', local, null],
    ['a protocol-relative address', '//evil.example/a.gif', local, null],
    ['a relative address without a service', '/v1/gifs/media/a.gif', null, null],
    ['a service on another machine over http', '/v1/gifs/media/a.gif', 'http://chat.example', null],
    ['an http address of a service on another machine', 'http://chat.example/a.gif', 'http://chat.example', null],
    ['credentials in the address', 'http://user:pw@127.0.0.1:41234/a.gif', local, null],
    ['a backslash that browsers read as a slash', '/\\evil.example/a.gif', local, null],
    ['a data address', 'data:image/gif;base64,R0lGOD', local, null],
    ['white space', '/v1/gifs/media/a b.gif', local, null],
    ['no text', 42, local, null],
  ];
  it.each(cases)('%s', (_, url, service, want) => {
    expect(gifAddress(url, service)).toBe(want);
  });
});
