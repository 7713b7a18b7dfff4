// The single toast and the in-page yes/no prompt.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ToastTone } from "../shared/app-services";
import { Modal } from "../shared/components/Modal";

export const TOAST_MS = 4000;

interface ToastState {
  message: string;
  tone: ToastTone;
  id: number;
}

export function useToast() {
  const [toast, setToast] = useState<ToastState | null>(null);
  const counter = useRef(0);
  const showToast = useCallback((message: string, tone: ToastTone) => {
    counter.current += 1;
    setToast({ message, tone, id: counter.current });
  }, []);
  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(() => setToast((current) => (current?.id === toast.id ? null : current)), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [toast]);
  return { toast, showToast };
}

export function Toast({ toast }: { toast: ToastState | null }) {
  if (!toast) return null;
  return (
    <div className={`toast toast-${toast.tone}`} role={toast.tone === "error" ? "alert" : "status"}>
      {toast.message}
    </div>
  );
}

interface PendingConfirm {
  text: string;
  resolve: (yes: boolean) => void;
}

export function useConfirmPrompt() {
  const [pending, setPending] = useState<PendingConfirm | null>(null);
  const askToConfirm = useCallback(
    (text: string) =>
      new Promise<boolean>((resolve) => {
        setPending((previous) => {
          previous?.resolve(false);
          return { text, resolve };
        });
      }),
    [],
  );
  const answer = (yes: boolean) => {
    pending?.resolve(yes);
    setPending(null);
  };
  const prompt = pending ? (
    <Modal title="请确认" heading="请确认" onBackdrop={() => answer(false)} className="confirm-prompt">
      <p className="confirm-text">{pending.text}</p>
      <div className="modal-actions">
        <button type="button" onClick={() => answer(false)}>
          取消
        </button>
        <button type="button" className="danger" onClick={() => answer(true)}>
          确定
        </button>
      </div>
    </Modal>
  ) : null;
  return { askToConfirm, prompt };
}
