// The page's first script: small, so that it runs as soon as the document is read.
// It sends the first screen's reads and starts the fonts, then runs the main
// script, which the document has been fetching alongside.
import './styles.css';
import { sendFirstReads } from './firstReads';
import { loadFonts } from './fonts';

sendFirstReads();
loadFonts();

import('./main').catch(() => {
  const root = document.getElementById('root');
  if (root !== null) root.textContent = 'Clipwren could not load its window. Restart Clipwren to try again.';
});
