import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Router } from 'wouter';
import { AppShell } from './frame/AppShell';
import { useAppLocation, useAppSearch } from './frame/location';
import { Providers } from './frame/Providers';
import { loadFonts } from './fonts';
import './styles.css';

loadFonts();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Providers>
      <Router hook={useAppLocation} searchHook={useAppSearch}>
        <AppShell />
      </Router>
    </Providers>
  </StrictMode>,
);
