import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppShell } from './frame/AppShell';
import { Providers } from './frame/Providers';
import { loadFonts } from './fonts';
import './styles.css';

loadFonts();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Providers>
      <AppShell />
    </Providers>
  </StrictMode>,
);
