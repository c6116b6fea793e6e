import { useEffect, useRef, type ReactNode } from "react";
import { useI18n } from "../../shared/i18n";

function Overlay({ children, onMaskClick, className }: { children: ReactNode; onMaskClick?: () => void; className?: string }) {
  return (
    <div
      className={`dialog-overlay${className ? ` ${className}` : ""}`}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && onMaskClick) onMaskClick();
      }}
    >
      {children}
    </div>
  );
}

function CloseButton({ label, onClick, disabled, buttonRef }: { label: string; onClick: () => void; disabled?: boolean; buttonRef?: React.Ref<HTMLButtonElement> }) {
  return (
    <button ref={buttonRef} type="button" className="dialog-close" aria-label={label} title={label} onClick={onClick} disabled={disabled}>
      <i className="fa-solid fa-xmark" aria-hidden="true" />
    </button>
  );
}

function Description({ text }: { text?: ReactNode }) {
  if (text === undefined || text === null || text === "") return null;
  return <div className="dialog-description">{text}</div>;
}

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  confirmText: string;
  cancelText?: string;
  confirmingText?: string;
  isConfirming?: boolean;
  confirmTone?: "accent" | "danger";
  onConfirm: () => void;
  onCancel: () => void;
  secondaryText?: string;
  isSecondaryConfirming?: boolean;
  secondaryConfirmingText?: string;
  onSecondary?: () => void;
  verticalButtons?: boolean;
  showCancelButton?: boolean;
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const { t } = useI18n();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const busy = Boolean(props.isConfirming || props.isSecondaryConfirming);
  const { open, onCancel } = props;
  useEffect(() => {
    if (!open || busy) return;
    cancelRef.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, busy, onCancel]);
  if (!open) return null;
  const confirmingText = props.confirmingText ?? t("dialog.confirming");
  const showCancel = props.showCancelButton ?? true;
  const buttons = [
    showCancel && (
      <button key="cancel" ref={cancelRef} type="button" className="dialog-button dialog-button--neutral" onClick={onCancel} disabled={busy}>
        {props.cancelText ?? t("dialog.cancel")}
      </button>
    ),
    props.secondaryText && props.onSecondary && (
      <button key="secondary" type="button" className="dialog-button dialog-button--neutral" onClick={props.onSecondary} disabled={busy}>
        {props.isSecondaryConfirming ? props.secondaryConfirmingText ?? confirmingText : props.secondaryText}
      </button>
    ),
    <button
      key="confirm"
      type="button"
      className={`dialog-button confirm-dialog-button--confirm-${props.confirmTone ?? "accent"}`}
      onClick={props.onConfirm}
      disabled={busy}
    >
      {props.isConfirming ? confirmingText : props.confirmText}
    </button>,
  ].filter(Boolean);
  return (
    <Overlay onMaskClick={busy ? undefined : onCancel}>
      <div className="dialog-box" role="dialog" aria-modal="true">
        <CloseButton label={t("notice.dismiss.aria")} onClick={onCancel} disabled={busy} />
        <h2 className="dialog-title">{props.title}</h2>
        <Description text={props.description} />
        <div className={`dialog-actions${props.verticalButtons ? " dialog-actions--vertical" : ""}`}>
          {props.verticalButtons ? [...buttons].reverse() : buttons}
        </div>
      </div>
    </Overlay>
  );
}

export interface ActionDialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  actionText: string;
  isActionInFlight?: boolean;
  onAction: () => void;
  secondaryActionText?: string;
  onSecondaryAction?: () => void;
  isSecondaryActionDisabled?: boolean;
  thirdActionText?: string;
  onThirdAction?: () => void;
  isThirdActionDisabled?: boolean;
  isThirdActionInFlight?: boolean;
  fourthActionText?: string;
  onFourthAction?: () => void;
  isFourthActionDisabled?: boolean;
  isFourthActionInFlight?: boolean;
  showCloseButton?: boolean;
  onClose?: () => void;
  isRepairLayout?: boolean;
  className?: string;
}

export function ActionDialog(props: ActionDialogProps) {
  const { t } = useI18n();
  const primaryRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (props.open) primaryRef.current?.focus();
  }, [props.open]);
  if (!props.open) return null;
  const closable = Boolean(props.showCloseButton && props.onClose);
  const primary = (
    <button ref={primaryRef} type="button" className="dialog-button dialog-button--accent" onClick={props.onAction} disabled={props.isActionInFlight}>
      {props.actionText}
    </button>
  );
  const secondary = props.secondaryActionText && props.onSecondaryAction && (
    <button type="button" className="dialog-button dialog-button--neutral" onClick={props.onSecondaryAction} disabled={props.isSecondaryActionDisabled}>
      {props.secondaryActionText}
    </button>
  );
  const third = props.thirdActionText && props.onThirdAction && (
    <button type="button" className="dialog-button dialog-button--neutral" onClick={props.onThirdAction} disabled={props.isThirdActionDisabled || props.isThirdActionInFlight}>
      {props.thirdActionText}
    </button>
  );
  const fourth = props.fourthActionText && props.onFourthAction && (
    <button type="button" className="dialog-button dialog-button--neutral" onClick={props.onFourthAction} disabled={props.isFourthActionDisabled || props.isFourthActionInFlight}>
      {props.fourthActionText}
    </button>
  );
  return (
    <Overlay onMaskClick={closable ? props.onClose : undefined} className={props.className}>
      <div className="dialog-box" role="dialog" aria-modal="true">
        {closable && <CloseButton label={t("notice.dismiss.aria")} onClick={props.onClose!} />}
        <h2 className="dialog-title">{props.title}</h2>
        <Description text={props.description} />
        {props.isRepairLayout ? (
          <div className="dialog-actions dialog-actions--repair">
            <div className="dialog-actions-primary">{primary}</div>
            <div className="dialog-actions-row">
              {secondary}
              {third}
            </div>
          </div>
        ) : (
          <div className="dialog-actions">
            {secondary}
            {third}
            {fourth}
            {primary}
          </div>
        )}
      </div>
    </Overlay>
  );
}

export interface NoticeDialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  dismissLabel?: string;
  onDismiss?: () => void;
}

export function NoticeDialog({ open, title, description, dismissLabel = "Dismiss notice", onDismiss }: NoticeDialogProps) {
  const closeRef = useRef<HTMLButtonElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const dismissable = typeof onDismiss === "function";
  useEffect(() => {
    if (!open) return;
    if (!dismissable) {
      boxRef.current?.focus();
      return;
    }
    closeRef.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onDismiss!();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, dismissable, onDismiss]);
  if (!open) return null;
  return (
    <Overlay onMaskClick={dismissable ? onDismiss : undefined}>
      <div className="dialog-box" role="dialog" aria-modal="true" tabIndex={-1} ref={boxRef}>
        {dismissable && <CloseButton label={dismissLabel} onClick={onDismiss!} buttonRef={closeRef} />}
        <h2 className="dialog-title">{title}</h2>
        <Description text={description} />
      </div>
    </Overlay>
  );
}

export interface NoticeCardProps {
  title: ReactNode;
  description?: ReactNode;
  dismissLabel?: string;
  onDismiss?: () => void;
  actions?: ReactNode;
}

export function NoticeCard({ title, description, dismissLabel, onDismiss, actions }: NoticeCardProps) {
  const dismissable = Boolean(dismissLabel && onDismiss);
  return (
    <div
      className="notice-card-layer"
      onMouseDown={(event) => {
        if (dismissable && event.target === event.currentTarget) onDismiss!();
      }}
    >
      <div className="notice-card" role="status" aria-live="polite">
        <div className="notice-card-head">
          <i className="fa-solid fa-circle-exclamation notice-card-icon" aria-hidden="true" />
          <h2 className="notice-card-title">{title}</h2>
          {dismissable && (
            <button type="button" className="notice-card-dismiss" aria-label={dismissLabel} title={dismissLabel} onClick={onDismiss}>
              <i className="fa-solid fa-xmark" aria-hidden="true" />
            </button>
          )}
        </div>
        {description !== undefined && <p className="notice-card-text">{description}</p>}
        {actions && <div className="notice-card-actions">{actions}</div>}
      </div>
    </div>
  );
}
