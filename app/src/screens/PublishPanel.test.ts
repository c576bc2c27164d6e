// The line the publish panel shows for a send it saw running but did not
// start, once that send ended: its answer, told as if this panel had pressed.
import { describe, expect, it } from 'vitest';
import { endedLine } from './PublishPanel';

const post = { id: 7, link: 'https://press.example/?p=7', edit_link: 'https://press.example/wp-admin/post.php?post=7', status: 'publish', images_uploaded: 2, found: false };
const failed = (message: string) => ({ status: 'error' as const, error: { kind: 'invalid_state', message } });

describe('endedLine', () => {
  it.each([
    ['a WordPress post', 'wordpress', { status: 'ok', data: post }, { state: 'ok', message: 'Published with 2 images.', link: post.link }],
    ['a WordPress draft', 'wordpress', { status: 'ok', data: { ...post, status: 'draft' } }, { state: 'ok', message: 'Saved as a draft with 2 images.', link: post.edit_link }],
    ['a website that took it', 'website', { status: 'ok', data: { ok: true, status_code: 201, message: 'Published.', link: 'https://blog.example/a', images_sent: 0 } },
      { state: 'ok', message: 'Sent (201). Published.', link: 'https://blog.example/a' }],
    ['a website that refused it', 'website', { status: 'ok', data: { ok: false, status_code: 422, message: 'The website refused it.', link: null, images_sent: 0 } },
      { state: 'error', message: 'The website refused it.', link: null }],
    ['a WordPress failure', 'wordpress', failed('WordPress did not accept the username or application password.'),
      { state: 'error', message: 'WordPress did not accept the username or application password.', resend: false }],
    ['a website that may hold it', 'website', failed('The site may already have the article: it did not confirm it.'),
      { state: 'error', message: 'The site may already have the article: it did not confirm it.', resend: true }],
    ['no answer kept', 'wordpress', { status: 'ok', data: null }, { state: 'ok', message: 'The send that was running has ended: see the post on your site.' }],
  ] as const)('%s', (_, kind, answer, line) => {
    expect(endedLine(kind, answer as Parameters<typeof endedLine>[1])).toEqual(line);
  });
});
