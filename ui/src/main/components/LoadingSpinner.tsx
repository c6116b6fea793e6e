export function LoadingSpinner({ className }: { className?: string }) {
  return <span className={className ? `loading-spinner ${className}` : "loading-spinner"} aria-hidden="true" />;
}
