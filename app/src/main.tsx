import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Router } from 'wouter';
import { createQueryClient, prefetchFirstScreen } from './data';
import { AppShell } from './frame/AppShell';
import { useAppLocation, useAppSearch } from './frame/location';
import { Providers } from './frame/Providers';
import { loadFonts } from './fonts';
import './styles.css';

// The first screen's reads answer within milliseconds; a native side that is slow
// to answer only holds the first drawing this long, then the screen fills in late.
const FIRST_READS_WAIT_MS = 250;

const client = createQueryClient();
const firstReads = prefetchFirstScreen(client, FIRST_READS_WAIT_MS);
loadFonts();

function render() {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Providers client={client}>
        <Router hook={useAppLocation} searchHook={useAppSearch}>
          <AppShell />
        </Router>
      </Providers>
    </StrictMode>,
  );
}

void firstReads.then(render, render);
