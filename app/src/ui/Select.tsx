// The drop-down choice control: a combobox button and a listbox placed against
// the window, driven by the keys of the usual listbox pattern.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { createPortal } from 'react-dom';
import type { Option } from '../present';
import { Icon } from './Icon';

interface Props {
  value: string;
  onChange: (value: string) => void;
  options: Option[];
  id?: string;
  label?: string;
  labelledBy?: string;
  placeholder?: string;
  disabled?: boolean;
  size?: 'md' | 'sm';
  className?: string;
  style?: CSSProperties;
}

interface Placement {
  top?: number;
  bottom?: number;
  left: number;
  width: number;
  maxHeight: number;
}

// Where the list goes for a trigger at `r` in a window of `w` x `h`.
export function placeList(r: { top: number; bottom: number; left: number; width: number }, w: number, h: number): Placement {
  const below = h - r.bottom - 12;
  const above = r.top - 12;
  const up = below < 220 && above > below;
  const maxHeight = Math.min(340, Math.max(160, up ? above : below));
  const width = Math.max(r.width, 200);
  const left = Math.min(Math.max(r.left, 8), Math.max(8, w - 8 - width));
  return up ? { bottom: h - r.top + 6, left, width, maxHeight } : { top: r.bottom + 6, left, width, maxHeight };
}

export function Select({ value, onChange, options, id, label, labelledBy, placeholder, disabled, size = 'md', className, style }: Props) {
  const listId = useId();
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [place, setPlace] = useState<Placement | null>(null);
  const chosen = options.findIndex((o) => o.value === value);

  const measure = useCallback(() => {
    const el = trigger.current;
    if (!el) return;
    setPlace(placeList(el.getBoundingClientRect(), window.innerWidth, window.innerHeight));
  }, []);

  const openList = () => {
    if (disabled) return;
    measure();
    setActive(chosen >= 0 ? chosen : 0);
    setOpen(true);
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  };
  const choose = (i: number) => {
    const o = options[i];
    if (o) onChange(o.value);
    close(true);
  };

  useLayoutEffect(() => {
    if (open) list.current?.focus({ preventScroll: true });
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const row = list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`);
    const box = list.current;
    if (row && box) {
      if (row.offsetTop - 6 < box.scrollTop) box.scrollTop = row.offsetTop - 6;
      else if (row.offsetTop + row.offsetHeight + 6 > box.scrollTop + box.clientHeight)
        box.scrollTop = row.offsetTop + row.offsetHeight + 6 - box.clientHeight;
    }
  }, [open, active]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (trigger.current?.contains(t) || list.current?.contains(t)) return;
      setOpen(false);
    };
    const onScroll = (e: Event) => {
      if (list.current?.contains(e.target as Node)) return;
      const r = trigger.current?.getBoundingClientRect();
      if (!r || r.bottom < 0 || r.top > window.innerHeight) setOpen(false);
      else measure();
    };
    document.addEventListener('mousedown', onDown);
    window.addEventListener('resize', measure);
    window.addEventListener('scroll', onScroll, true);
    return () => {
      document.removeEventListener('mousedown', onDown);
      window.removeEventListener('resize', measure);
      window.removeEventListener('scroll', onScroll, true);
    };
  }, [open, measure]);

  const onKey = (e: React.KeyboardEvent) => {
    if (!open) {
      if (['Enter', ' ', 'ArrowDown', 'ArrowUp'].includes(e.key)) {
        e.preventDefault();
        openList();
      }
      return;
    }
    switch (e.key) {
      case 'Escape':
        e.preventDefault();
        close(true);
        break;
      case 'ArrowDown':
        e.preventDefault();
        setActive((i) => Math.min(options.length - 1, i + 1));
        break;
      case 'ArrowUp':
        e.preventDefault();
        setActive((i) => Math.max(0, i - 1));
        break;
      case 'Home':
        e.preventDefault();
        setActive(0);
        break;
      case 'End':
        e.preventDefault();
        setActive(options.length - 1);
        break;
      case 'Enter':
      case ' ':
        e.preventDefault();
        choose(active);
        break;
      case 'Tab':
        setOpen(false);
        break;
    }
  };

  const shown = chosen >= 0 ? options[chosen].label : null;
  return (
    <>
      <button
        ref={trigger}
        type="button"
        id={id}
        className={`cw-select cw-select-${size}${className ? ' ' + className : ''}`}
        style={style}
        role="combobox"
        aria-expanded={open}
        aria-controls={listId}
        aria-haspopup="listbox"
        aria-label={label}
        aria-labelledby={labelledBy}
        disabled={disabled}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={onKey}
      >
        <span className={shown === null ? 'cw-select-placeholder' : 'cw-select-value'}>{shown ?? placeholder ?? 'Choose…'}</span>
        <Icon name="chevron" size={14} style={{ transform: open ? 'rotate(180deg)' : undefined, transition: 'transform .15s' }} />
      </button>
      {open &&
        place &&
        createPortal(
          <div
            ref={list}
            id={listId}
            className="cw-menu"
            role="listbox"
            tabIndex={-1}
            aria-label={label}
            aria-activedescendant={`${listId}-${active}`}
            onKeyDown={onKey}
            onMouseDown={(e) => e.preventDefault()}
            style={{ position: 'fixed', ...place, maxWidth: 'min(440px, calc(100vw - 16px))' }}
          >
            {options.map((o, i) => (
              <div
                key={o.value}
                id={`${listId}-${i}`}
                data-index={i}
                className="cw-option"
                role="option"
                aria-selected={i === chosen}
                data-highlighted={i === active || undefined}
                data-chosen={i === chosen || undefined}
                onMouseMove={() => setActive(i)}
                onClick={() => choose(i)}
              >
                <span className="cw-option-main">
                  <span className="cw-option-label">{o.label}</span>
                  {o.badge && <span className="cw-badge">{o.badge}</span>}
                  {o.hint && <span className="cw-hint">{o.hint}</span>}
                </span>
                {i === chosen && <Icon name="check" size={14} />}
              </div>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
