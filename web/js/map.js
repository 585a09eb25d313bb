// The gateways' map through Leaflet (vendor/leaflet/, loaded the first time a map is shown): circle markers, which need no images and show on a plain background; map tiles only when the server names a tile URL.

let loading = null;

// Loads Leaflet's stylesheet and script once; resolves to the global L.
function loadLeaflet() {
  if (window.L) return Promise.resolve(window.L);
  loading ??= new Promise((resolve, reject) => {
    const css = document.createElement('link');
    css.rel = 'stylesheet';
    css.href = 'vendor/leaflet/leaflet.css';
    document.head.append(css);
    const script = document.createElement('script');
    script.src = 'vendor/leaflet/leaflet.js';
    script.onload = () => (window.L ? resolve(window.L) : reject(new Error('the map library did not start')));
    script.onerror = () => { loading = null; reject(new Error('the map library (vendor/leaflet/leaflet.js) did not load')); };
    document.head.append(script);
  });
  return loading;
}

const OSM_ATTRIBUTION = '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors';

// A map in container. show(points, tileUrl) draws the points
// ({lat, lon, label, up, onSelect}), fitting the view to them the first time.
export async function gatewayMap(container) {
  const L = await loadLeaflet();
  const map = L.map(container, { scrollWheelZoom: false, worldCopyJump: true });
  map.attributionControl.setPrefix('<a href="https://leafletjs.com">Leaflet</a>');
  map.setView([0, 0], 1);
  const markers = L.layerGroup().addTo(map);
  let tiles = null;
  let tileUrl = null;
  let fitted = false;

  return {
    show(points, url) {
      if (url !== tileUrl) {
        tiles?.remove();
        tiles = url ? L.tileLayer(url, { maxZoom: 19, attribution: OSM_ATTRIBUTION }).addTo(map) : null;
        tileUrl = url;
      }
      markers.clearLayers();
      for (const p of points) {
        const style = getComputedStyle(container);
        const color = (p.up ? style.getPropertyValue('--up') : style.getPropertyValue('--quiet')).trim();
        const marker = L.circleMarker([p.lat, p.lon], {
          radius: 8, color, weight: 2, fillColor: color, fillOpacity: 0.55, className: p.up ? 'gateway-up' : 'gateway-quiet',
        });
        // Tooltip text goes in as a text node: it comes from the server.
        marker.bindTooltip(document.createTextNode(p.label));
        if (p.onSelect) marker.on('click', p.onSelect);
        markers.addLayer(marker);
      }
      if (!fitted && points.length) {
        fitted = true;
        const bounds = L.latLngBounds(points.map((p) => [p.lat, p.lon]));
        map.fitBounds(bounds.pad(0.3), { maxZoom: 13 });
      }
    },
    resize() { map.invalidateSize(); },
    remove() { map.remove(); },
  };
}
