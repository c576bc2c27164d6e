import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { Router } from 'wouter';
import { createQueryClient, prefetchFirstScreen } from './data';
import { AppShell } from './frame/AppShell';
import { useAppLocation, useAppSearch } from './frame/location';
import { Providers } from './frame/Providers';

// The first screen's reads answer within milliseconds; a native side that is slow
// to answer only holds the first drawing this long, then the screen fills in late.
const FIRST_READS_WAIT_MS = 250;

const client = createQueryClient();
const firstReads = prefetchFirstScreen(client, FIRST_READS_WAIT_MS);

// Drawn in this task rather than in a later one the library schedules, so that no frame of the
// empty page comes between the answers and the screen.
function render() {
  const root = createRoot(document.getElementById('root')!);
  flushSync(() =>
    root.render(
      <StrictMode>
        <Providers client={client}>
          <Router hook={useAppLocation} searchHook={useAppSearch}>
            <AppShell />
          </Router>
        </Providers>
      </StrictMode>,
    ),
  );
}

void firstReads.then(render, render);
