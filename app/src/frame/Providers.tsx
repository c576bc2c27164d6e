// Holds the shared cache and, inside the shell, wires the job events to it.
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { useEffect, type ReactNode } from 'react';
import { wireJobEvents } from '../data';
import { inShell } from '../ipc';

export function Providers({ client, children }: { client: QueryClient; children: ReactNode }) {
  useEffect(() => {
    if (!inShell()) return;
    let off: (() => void) | null = null;
    let gone = false;
    wireJobEvents(client).then(
      (end) => (gone ? end() : (off = end)),
      () => {},
    );
    return () => {
      gone = true;
      off?.();
    };
  }, [client]);
  return <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}
