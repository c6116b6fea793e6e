// The header row of a workspace view: back on the left, the title centred and
// at most one action on the right; spacers keep the title in the middle.

import type { ReactNode } from "react";

export interface ViewHeaderProps {
  title: string;
  backLabel: string;
  onBack: () => void;
  backDisabled?: boolean;
  /** Shows a spinner in place of the back arrow (a save on leaving). */
  backBusy?: boolean;
  action?: ReactNode;
  className?: string;
}

export function ViewHeader({ title, backLabel, onBack, backDisabled, backBusy, action, className }: ViewHeaderProps) {
  return (
    <header className={className ? `app-topbar ${className}` : "app-topbar"}>
      <div className="app-topbar-actions app-topbar-actions--left">
        <button type="button" className="app-topbar-button" title={backLabel} aria-label={backLabel} disabled={backDisabled} onClick={onBack}>
          <i className={`app-topbar-icon fa-solid ${backBusy ? "fa-spinner fa-spin" : "fa-caret-left"}`} aria-hidden="true" />
        </button>
        <span className="app-topbar-spacer" aria-hidden="true" />
      </div>
      <h1 className="app-topbar-title">{title}</h1>
      <div className="app-topbar-actions app-topbar-actions--right">
        <span className="app-topbar-spacer" aria-hidden="true" />
        {action ?? <span className="app-topbar-spacer" aria-hidden="true" />}
      </div>
    </header>
  );
}

export interface TopbarActionProps {
  label: string;
  icon: ReactNode;
  onClick: () => void;
  disabled?: boolean;
}

export function TopbarAction({ label, icon, onClick, disabled }: TopbarActionProps) {
  return (
    <button type="button" className="app-topbar-button" title={label} aria-label={label} disabled={disabled} onClick={onClick}>
      {icon}
    </button>
  );
}
