import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { Providers, createQueryClient } from "./app/providers";
import { createAppStore } from "./app/store";
import "./styles/fonts.css";
import "./styles/app.css";

// The sign-in screen drops its decorative layers on Windows.
if (/windows/i.test(navigator.userAgent)) document.documentElement.classList.add("platform-windows");

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Providers client={createQueryClient()}>
      <App store={createAppStore()} />
    </Providers>
  </StrictMode>,
);
