// Renders a component the way the app shell hosts it: one query cache and the app services.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { vi } from "vitest";
import { AppServicesContext, type AppServices } from "../shared/app-services";

export function testQueryClient(): QueryClient {
  return new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: 2000, refetchOnWindowFocus: false } } });
}

export function testServices(overrides: Partial<AppServices> = {}): AppServices {
  return {
    runAction: vi.fn(async () => true),
    busy: false,
    showToast: vi.fn(),
    askToConfirm: vi.fn(async () => true),
    refreshStatus: vi.fn(async () => {}),
    expectMonitorState: vi.fn(),
    followComeback: vi.fn(),
    monitorChangeAnswered: vi.fn(),
    ...overrides,
  };
}

export function renderWithProviders(
  ui: ReactElement,
  { client = testQueryClient(), services = testServices() }: { client?: QueryClient; services?: AppServices } = {},
) {
  const result = render(
    <QueryClientProvider client={client}>
      <AppServicesContext.Provider value={services}>{ui}</AppServicesContext.Provider>
    </QueryClientProvider>,
  );
  return { ...result, client, services };
}
