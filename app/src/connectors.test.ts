import { describe, expect, it } from 'vitest';
import { secretStays } from './screens/Connectors';

describe('a saved secret stays with its address', () => {
  it.each([
    ['wordpress', 'https://blog.example.com', 'https://blog.example.com/wp-admin/', true],
    ['wordpress', 'https://blog.example.com', ' HTTPS://Blog.Example.com:443 ', true],
    ['wordpress', 'https://blog.example.com', 'https://blog.example.com/other', false],
    ['wordpress', 'https://blog.example.com/de', 'https://blog.example.com/fr', false],
    ['wordpress', 'https://blog.example.com', 'https://blog.example.org', false],
    ['wordpress', 'https://blog.example.com', 'http://blog.example.com', false],
    ['wordpress', 'http://localhost:8080', 'http://localhost:8081', false],
    ['wordpress', 'https://blog.example.com', 'blog.example', true],
    ['website', 'https://www.example.com/api/posts', 'https://www.example.com/api/v2/articles', true],
    ['website', 'https://www.example.com/api/posts', 'https://api.example.com/api/posts', false],
    ['website', 'http://127.0.0.1:8000/api/posts', 'http://127.0.0.1:9000/api/posts', false],
    ['website', 'https://www.example.com/api/posts', '', true],
  ] as const)('%s: saved for %s, typed %s: %s', (kind, saved, typed, stays) => {
    expect(secretStays(kind, saved, typed)).toBe(stays);
  });
});
