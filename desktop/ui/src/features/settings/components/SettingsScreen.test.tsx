import { QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppServicesContext } from "../../../shared/app-services";
import { installFakeBridge, type FakeBridge } from "../../../testing/fake-bridge";
import { runtime, snapshot } from "../../../testing/fixtures";
import { renderWithProviders, testQueryClient, testServices } from "../../../testing/render-with-providers";
import { SettingsScreen } from "./SettingsScreen";

let bridge: FakeBridge;

const settingsSnapshot = snapshot({
  video_preferences: {
    mode: "standard",
    modes: [
      { id: "standard", label: "标准成片", short_description: "单段", description: "按卖点剪辑", global_search: false, opening_variants: 2, multimodal_top_n: 3 },
      { id: "deep", label: "深度成片", short_description: "全局", description: "跨段", global_search: true, opening_variants: 4, multimodal_top_n: 5 },
    ],
    subtitle_font: "auto",
    subtitle_font_size: 60,
    subtitle_font_size_min: 32,
    subtitle_font_size_max: 96,
    available_subtitle_fonts: [
      { id: "auto", label: "自动" },
      { id: "simhei", label: "黑体" },
    ],
  },
});

const POSTS = ["/api/settings/anchors", "/api/settings/product-watermarks", "/api/settings/video-preferences", "/api/settings/products", "/api/service/start"];

beforeEach(() => {
  bridge = installFakeBridge();
  for (const path of POSTS) bridge.set(`backend_post ${path}`, { ok: { message: "已保存" } });
});

const postsTo = (path: string) => bridge.calls.filter((call) => call.command === "backend_post" && call.args?.path === path);
const postedPaths = () => bridge.calls.filter((call) => call.command === "backend_post").map((call) => call.args?.path);
const heldId = async (path: string) => {
  let id = 0;
  await waitFor(() => {
    const call = bridge.held().find((entry) => entry.args?.path === path);
    expect(call).toBeDefined();
    id = call!.id;
  });
  return id;
};

function open(props: Partial<Parameters<typeof SettingsScreen>[0]> = {}, services = testServices()) {
  return renderWithProviders(<SettingsScreen snapshot={settingsSnapshot} runtime={runtime} {...props} />, { services });
}

/** The settings page at its section "主播与产品". */
function openSources() {
  const view = open();
  fireEvent.click(screen.getByRole("button", { name: "主播与产品" }));
  return view;
}

/** Opens the screen, renames the anchor and presses save against a backend that refuses it. */
async function failAnAnchorSave() {
  bridge.set("backend_post /api/settings/anchors", { error: "直播间 ID 无效" });
  open();
  fireEvent.click(screen.getByRole("button", { name: "主播与产品" }));
  fireEvent.change(screen.getByPlaceholderText("主播 1"), { target: { value: "  晓雨  " } });
  fireEvent.click(screen.getByRole("button", { name: "保存主播设置" }));
  expect(await screen.findByText("主播设置保存失败：直播间 ID 无效")).toBeInTheDocument();
}

// Under a loaded machine the chip saves take seconds; the default 5 s is too short.
describe("sources", { timeout: 30_000 }, () => {
  it("two quick chip presses save in order and only the second clears the changed flag", async () => {
    bridge.set("backend_post /api/settings/anchors", { hold: true });
    const { services } = openSources();
    fireEvent.click(screen.getByRole("button", { name: "精华液" }));
    expect(screen.getByText("正在保存产品筛选…")).toBeInTheDocument();
    const first = await heldId("/api/settings/anchors");
    fireEvent.click(screen.getByRole("button", { name: "面霜" }));
    expect(postsTo("/api/settings/anchors")).toHaveLength(1);
    bridge.release(first, { ok: {} });
    const second = await waitFor(() => {
      const call = bridge.held().find((entry) => entry.id !== first);
      expect(call).toBeDefined();
      return call!.id;
    });
    expect(screen.getByText("主播名称、直播间 ID 或开关有未保存改动")).toBeInTheDocument();
    bridge.release(second, { ok: {} });
    expect(await screen.findByText("产品筛选已自动保存")).toBeInTheDocument();
    expect(screen.getByText("主播设置已保存；切页或重启后仍会保留")).toBeInTheDocument();
    expect(postsTo("/api/settings/anchors").map((call) => call.args?.payload)).toEqual([
      { anchors: [{ name: "晓雨直播间", room_id: "700000001", enabled: true, desired_products: ["serum"] }] },
      { anchors: [{ name: "晓雨直播间", room_id: "700000001", enabled: true, desired_products: ["serum", "cream"] }] },
    ]);
    expect(services.refreshStatus).toHaveBeenCalledTimes(1);
  });

  it("an edit during a chip save keeps the list changed", async () => {
    bridge.set("backend_post /api/settings/anchors", { hold: true });
    openSources();
    fireEvent.click(screen.getByRole("button", { name: "精华液" }));
    const id = await heldId("/api/settings/anchors");
    fireEvent.change(screen.getByPlaceholderText("主播 1"), { target: { value: "晓雨二号" } });
    bridge.release(id, { ok: {} });
    await waitFor(() => expect(bridge.held()).toHaveLength(0));
    expect(screen.getByText("主播名称、直播间 ID 或开关有未保存改动")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "保存主播设置" })).toBeEnabled();
  });

  it("keeps digits only in the room field, refuses deleting the last anchor and validates the list", () => {
    open({ setupMode: true });
    const room = screen.getByPlaceholderText("例如 403928164520");
    fireEvent.change(room, { target: { value: "12ab34" } });
    expect(room).toHaveValue("1234");
    fireEvent.click(screen.getByRole("button", { name: "删除这位主播" }));
    expect(screen.getByText("至少需要保留一位主播")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "新增主播" }));
    expect(screen.getByText("已启用 2")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "完成首次设置" })).toBeDisabled();
    fireEvent.change(screen.getByPlaceholderText("主播 2"), { target: { value: "新主播" } });
    fireEvent.change(screen.getAllByPlaceholderText("例如 403928164520")[1], { target: { value: "99" } });
    expect(screen.getByRole("button", { name: "完成首次设置" })).toBeEnabled();
  });

  it("saves the anchor list with the button and reports a failure", async () => {
    await failAnAnchorSave();
    expect(screen.getByRole("button", { name: "保存主播设置" })).toBeEnabled();
    bridge.set("backend_post /api/settings/anchors", { ok: {} });
    fireEvent.click(screen.getByRole("button", { name: "保存主播设置" }));
    expect(await screen.findByText("主播设置已保存，监控任务正在更新")).toBeInTheDocument();
    expect(postsTo("/api/settings/anchors")[1].args?.payload).toEqual({
      anchors: [{ name: "晓雨", room_id: "700000001", enabled: true, desired_products: [] }],
    });
  });
});

describe("snapshot changes", () => {
  it("replace an unchanged anchor list but never a locally changed one", () => {
    const services = testServices();
    const client = testQueryClient();
    const tree = (status: typeof settingsSnapshot) => (
      <QueryClientProvider client={client}>
        <AppServicesContext.Provider value={services}>
          <SettingsScreen snapshot={status} runtime={runtime} setupMode />
        </AppServicesContext.Provider>
      </QueryClientProvider>
    );
    const withAnchor = (name: string) =>
      snapshot({ ...settingsSnapshot, anchors: [{ id: "anchor-1", name, room_id: "700000001", enabled: true, desired_products: [] }] });
    const { rerender } = render(tree(settingsSnapshot));
    rerender(tree(withAnchor("云端改名")));
    expect(screen.getByPlaceholderText("主播 1")).toHaveValue("云端改名");
    fireEvent.change(screen.getByPlaceholderText("主播 1"), { target: { value: "本地改名" } });
    rerender(tree(withAnchor("又一次云端改名")));
    expect(screen.getByPlaceholderText("主播 1")).toHaveValue("本地改名");
  });
});

describe("save bar", () => {
  it("in setup mode saves anchors, watermarks and preferences in order, then starts monitoring", async () => {
    for (const path of POSTS) bridge.set(`backend_post ${path}`, { hold: true });
    const onComplete = vi.fn();
    open({ setupMode: true, onComplete });
    expect(screen.queryByRole("button", { name: "同步与系统" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "完成首次设置" }));
    for (const path of POSTS.filter((entry) => entry !== "/api/settings/products")) {
      const id = await heldId(path);
      expect(postedPaths().at(-1)).toBe(path);
      bridge.release(id, { ok: {} });
    }
    expect(await screen.findByText("设置已保存，生产后台已自动更新")).toBeInTheDocument();
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(postsTo("/api/settings/video-preferences")[0].args?.payload).toEqual({ mode: "standard", subtitle_font: "auto", subtitle_font_size: 60 });
    expect(postsTo("/api/settings/product-watermarks")[0].args?.payload).toEqual({ watermarks: { serum: "", cream: "" } });
  });

  it("stops at the failed step", async () => {
    bridge.set("backend_post /api/settings/product-watermarks", { error: "水印过长" });
    const onComplete = vi.fn();
    open({ setupMode: true, onComplete });
    fireEvent.click(screen.getByRole("button", { name: "完成首次设置" }));
    expect(await screen.findByText("水印过长")).toBeInTheDocument();
    expect(postedPaths()).toEqual(["/api/settings/anchors", "/api/settings/product-watermarks"]);
    expect(onComplete).not.toHaveBeenCalled();
  });

  it("in setup mode is disabled while signed out, and says so", () => {
    renderWithProviders(
      <SettingsScreen snapshot={{ ...settingsSnapshot, account: { ...settingsSnapshot.account, authenticated: false } }} runtime={runtime} setupMode />,
    );
    expect(screen.getByRole("button", { name: "完成首次设置" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "完成首次设置" })).toHaveAccessibleDescription("请先登录 Vosketra 账号");
  });

  it("in setup mode offers a fresh account's placeholder as an empty row, says why it waits, and claims nothing before the save", async () => {
    const fresh = snapshot({
      ...settingsSnapshot,
      anchors: [{ id: "0", name: "请添加主播", room_id: "0", enabled: false, desired_products: [] }],
      anchor: { name: "请添加主播", room_id: "0" },
    });
    const onComplete = vi.fn();
    renderWithProviders(<SettingsScreen snapshot={fresh} runtime={runtime} setupMode onComplete={onComplete} />);
    const row = screen.getByRole("group", { name: "主播 1" });
    const [listening, name, room] = row.querySelectorAll("input");
    expect([listening.checked, name.value, room.value]).toEqual([true, "", ""]);
    expect(screen.queryByText("监听中")).toBeNull();
    expect(screen.getByText("保存后开始监听")).toBeInTheDocument();
    expect(screen.queryByText(/主播设置已保存/)).toBeNull();
    // One save for the whole set-up, and nothing called unsaved before the seller typed.
    expect(screen.queryByRole("button", { name: "保存主播设置" })).toBeNull();
    expect(screen.queryByText(/有未保存改动/)).toBeNull();
    const done = screen.getByRole("button", { name: "完成首次设置" });
    expect(done).toBeDisabled();
    expect(done).toHaveAccessibleDescription("请填写第 1 位主播的名称");
    fireEvent.change(name, { target: { value: "测试主播" } });
    expect(done).toHaveAccessibleDescription("请填写第 1 位主播的抖音直播间 ID（数字）");
    fireEvent.change(room, { target: { value: "9001" } });
    expect(done).toBeEnabled();
    expect(done).not.toHaveAccessibleDescription();
    fireEvent.click(done);
    expect(await screen.findByText("设置已保存，生产后台已自动更新")).toBeInTheDocument();
    expect(postsTo("/api/settings/anchors")[0].args?.payload).toEqual({
      anchors: [{ name: "测试主播", room_id: "9001", enabled: true, desired_products: [] }],
    });
    expect(postsTo("/api/service/start")).toHaveLength(1);
    expect(onComplete).toHaveBeenCalledTimes(1);
  });
});

describe("video", () => {
  it("clamps the typed size on leaving the field and posts the chosen style", async () => {
    open();
    const size = screen.getByRole("spinbutton", { name: "字幕字号" });
    fireEvent.change(size, { target: { value: "200" } });
    expect(size).toHaveValue(200);
    fireEvent.blur(size);
    expect(size).toHaveValue(96);
    fireEvent.change(size, { target: { value: "" } });
    fireEvent.blur(size);
    expect(size).toHaveValue(32);
    fireEvent.click(screen.getByRole("button", { name: /深度成片/ }));
    fireEvent.change(screen.getByRole("combobox", { name: "字幕字体" }), { target: { value: "simhei" } });
    expect(screen.getByText("有未保存改动")).toBeInTheDocument();
    expect(screen.getByText("跨分段全局找素材")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "保存成片与字幕设置" }));
    expect(await screen.findByText("设置已保存并通过账号同步")).toBeInTheDocument();
    expect(postsTo("/api/settings/video-preferences")[0].args?.payload).toEqual({ mode: "deep", subtitle_font: "simhei", subtitle_font_size: 32 });
  });
});

describe("products", () => {
  it("a watermark typed and left within the delay is still saved", async () => {
    const { unmount } = open();
    fireEvent.click(screen.getByRole("button", { name: "产品水印" }));
    fireEvent.change(screen.getByRole("textbox", { name: "精华液成片水印" }), { target: { value: "国妆特字G2026" } });
    expect(screen.getByText("产品水印将在输入停止后自动保存…")).toBeInTheDocument();
    expect(screen.getByText("9/80")).toBeInTheDocument();
    unmount();
    await waitFor(() => expect(postsTo("/api/settings/product-watermarks")).toHaveLength(1));
    expect(postsTo("/api/settings/product-watermarks")[0].args?.payload).toEqual({ watermarks: { serum: "国妆特字G2026", cream: "" } });
  });

  it("a failed watermark save stays pending and is retried on the next flush", async () => {
    bridge.set("backend_post /api/settings/product-watermarks", { error: "保存失败" });
    open();
    fireEvent.click(screen.getByRole("button", { name: "产品水印" }));
    const field = screen.getByRole("textbox", { name: "面霜成片水印" });
    fireEvent.change(field, { target: { value: "字号" } });
    fireEvent.blur(field);
    expect(await screen.findByText("产品水印保存失败：保存失败")).toBeInTheDocument();
    bridge.set("backend_post /api/settings/product-watermarks", { ok: {} });
    fireEvent.blur(field);
    expect(await screen.findByText("产品水印已自动保存")).toBeInTheDocument();
    expect(postsTo("/api/settings/product-watermarks")).toHaveLength(2);
  });

  it("a failed anchor save holds up no later save", async () => {
    await failAnAnchorSave();
    fireEvent.click(screen.getByRole("button", { name: "产品水印" }));
    const field = screen.getByPlaceholderText("输入自己的产品名称");
    fireEvent.change(field, { target: { value: "口红" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(postsTo("/api/settings/products")).toHaveLength(1));
    expect(postsTo("/api/settings/products")[0].args?.payload).toEqual({ action: "add", name: "口红" });
  });

  it("deleting a product in an anchor's filter asks first and clears the filter locally", async () => {
    const filtered = snapshot({
      ...settingsSnapshot,
      anchors: [{ id: "anchor-1", name: "晓雨直播间", room_id: "700000001", enabled: true, desired_products: ["serum"] }],
    });
    const askToConfirm = vi.fn(async () => true);
    renderWithProviders(<SettingsScreen snapshot={filtered} runtime={runtime} />, { services: testServices({ askToConfirm }) });
    fireEvent.click(screen.getByRole("button", { name: "产品水印" }));
    fireEvent.click(screen.getByRole("button", { name: "删除产品 精华液" }));
    await waitFor(() => expect(postsTo("/api/settings/products")).toHaveLength(1));
    expect(askToConfirm).toHaveBeenCalledWith("确定删除产品“精华液”吗？\n\n主播筛选中的该产品和对应水印也会移除。");
    expect(postsTo("/api/settings/products")[0].args?.payload).toEqual({ action: "delete", key: "serum" });
    fireEvent.click(screen.getByRole("button", { name: "主播与产品" }));
    expect(await screen.findByRole("button", { name: "保存主播设置" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "精华液" })).toHaveAttribute("aria-pressed", "false");
  });

  it("adds a normalised name, renames a custom product and sends nothing for a cancelled delete", async () => {
    const custom = snapshot({ ...settingsSnapshot, products_catalog: [{ key: "custom-1", name: "连衣裙", watermark_text: "", user_defined: true }] });
    const askToConfirm = vi.fn(async () => false);
    renderWithProviders(<SettingsScreen snapshot={custom} runtime={runtime} />, { services: testServices({ askToConfirm }) });
    fireEvent.click(screen.getByRole("button", { name: "产品水印" }));
    const field = screen.getByPlaceholderText("输入自己的产品名称");
    fireEvent.change(field, { target: { value: "  蓝色   衬衫 " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(field).toHaveValue(""));
    fireEvent.click(screen.getByRole("button", { name: "编辑自定义产品名称：连衣裙" }));
    const rename = screen.getByRole("textbox", { name: "自定义产品名称" });
    expect(screen.getByRole("button", { name: "保存名称" })).toBeDisabled();
    fireEvent.change(rename, { target: { value: "长 连衣裙" } });
    expect(screen.getByText("5/40")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "保存名称" }));
    await waitFor(() => expect(screen.queryByRole("textbox", { name: "自定义产品名称" })).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "删除产品 连衣裙" }));
    await waitFor(() => expect(askToConfirm).toHaveBeenCalled());
    expect(postsTo("/api/settings/products").map((call) => call.args?.payload)).toEqual([
      { action: "add", name: "蓝色 衬衫" },
      { action: "rename", key: "custom-1", name: "长 连衣裙" },
    ]);
  });
});

describe("storage and system", () => {
  it("chooses the media folder through the dialog; a cancelled dialog does nothing", async () => {
    bridge.once("plugin:dialog|open", { ok: null });
    bridge.set("set_media_root", { ok: { message: "媒体目录已更新，重启后生效" } });
    open();
    fireEvent.click(screen.getByRole("button", { name: "存储与导入" }));
    expect(screen.getByText("/media")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "更改目录" }));
    await waitFor(() => expect(bridge.count("plugin:dialog|open")).toBe(1));
    bridge.set("plugin:dialog|open", { ok: "/mnt/d/vosketra" });
    await waitFor(() => expect(screen.getByRole("button", { name: "更改目录" })).toBeEnabled());
    expect(bridge.count("set_media_root")).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "更改目录" }));
    expect(await screen.findByText("媒体目录已更新，重启后生效")).toBeInTheDocument();
    expect(bridge.calls.find((call) => call.command === "plugin:dialog|open")?.args).toEqual({
      options: { directory: true, multiple: false, title: "选择 Vosketra 录播与成片目录", defaultPath: "/media" },
    });
    expect(bridge.calls.find((call) => call.command === "set_media_root")?.args).toEqual({ path: "/mnt/d/vosketra" });
  });

  it("shows the update card on every system: the download page on Linux, an in-place update where supported", async () => {
    bridge.set("check_client_update", { ok: { update_available: true, latest_version: "2.5.0", ota_supported: false } });
    bridge.set("open_client_update", { ok: null });
    const { unmount } = open();
    fireEvent.click(screen.getByRole("button", { name: "同步与系统" }));
    expect(screen.getByText("版本更新")).toBeInTheDocument();
    expect(screen.getByText("自动适配系统当前的明暗模式")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    fireEvent.click(await screen.findByRole("button", { name: "打开下载页" }));
    await waitFor(() => expect(bridge.count("open_client_update")).toBe(1));
    expect(screen.queryByText(/Windows/)).toBeNull();
    unmount();
    bridge.set("check_client_update", { ok: { update_available: true, latest_version: "2.5.0", ota_supported: true } });
    bridge.set("install_client_update", { ok: null });
    open({ runtime: { ...runtime, os: "windows" } });
    fireEvent.click(screen.getByRole("button", { name: "同步与系统" }));
    expect(screen.getByText("当前 v2.4.1")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    fireEvent.click(await screen.findByRole("button", { name: "安全升级" }));
    await waitFor(() => expect(bridge.count("install_client_update")).toBe(1));
  });

  it("syncs settings and exports diagnostics, then opens the outputs folder", async () => {
    bridge.set("backend_post /api/account/refresh", { ok: { config_sync: { action: "downloaded" } } });
    bridge.set("backend_post /api/diagnostics/export", { ok: { message: "诊断包已生成", path: "/media/outputs/diag.zip" } });
    bridge.set("backend_post /api/open-outputs", { ok: {} });
    const setTheme = vi.fn();
    open({ theme: "system", setTheme });
    fireEvent.click(screen.getByRole("button", { name: "同步与系统" }));
    expect(screen.getByText("云端版本 3")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("radio", { name: /夜间模式/ }));
    expect(setTheme).toHaveBeenCalledWith("dark");
    fireEvent.click(screen.getByRole("button", { name: "立即同步" }));
    expect(await screen.findByText("云端配置已同步到本机")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "导出诊断包" }));
    // The bundle is named by its file; the folder opens next.
    expect(await screen.findByText("诊断包已生成：diag.zip")).toBeInTheDocument();
    await waitFor(() => expect(bridge.count("backend_post /api/open-outputs")).toBe(1));
  });
});
