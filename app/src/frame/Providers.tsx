// Creates the shared cache once and, inside the shell, wires the job events to it.
import { QueryClientProvider } from '@tanstack/react-query';
import { useEffect, useState, type ReactNode } from 'react';
import { createQueryClient, wireJobEvents } from '../data';
import { inShell } from '../ipc';

export function Providers({ children }: { children: ReactNode }) {
  const [client] = useState(createQueryClient);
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
