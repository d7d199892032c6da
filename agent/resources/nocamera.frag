#version 120
// The picture the agent shows while no camera gives one: a calm gradient,
// lighter to the right and towards the top, with a crossed-out video camera
// in the middle. It is drawn at the render size, so it never needs scaling.
uniform vec2 outputSize;

// Signed distance to a rounded box centred on the origin.
float roundedBox(vec2 p, vec2 halfSize, float radius) {
    vec2 d = abs(p) - halfSize + vec2(radius);
    return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - radius;
}

// Distance to the segment from a to b.
float segment(vec2 p, vec2 a, vec2 b) {
    vec2 ab = b - a;
    float t = clamp(dot(p - a, ab) / dot(ab, ab), 0.0, 1.0);
    return length(p - a - ab * t);
}

void main() {
    vec2 uv = gl_TexCoord[0].st;  // 0 to 1, bottom left to top right
    vec3 colour = mix(vec3(0.12, 0.16, 0.28), vec3(0.46, 0.30, 0.42), uv.x) + vec3(0.0, 0.22, 0.12) * uv.y;

    // The glyph, in units of the picture's height around its centre.
    vec2 p = (uv - 0.5) * vec2(outputSize.x / outputSize.y, 1.0);
    float pixel = 1.0 / outputSize.y;
    float body = roundedBox(p - vec2(-0.04, 0.0), vec2(0.13, 0.09), 0.025);
    // The lens hood: a wedge opening to the right.
    vec2 q = p - vec2(0.13, 0.0);
    float hood = max(max(-q.x, q.x - 0.08), abs(q.y) - (0.035 + 0.5 * q.x));
    float glyph = min(body, hood);
    float slash = segment(p, vec2(-0.21, -0.15), vec2(0.23, 0.15)) - 0.012;
    // A gap around the slash keeps it legible over the glyph.
    float gap = segment(p, vec2(-0.21, -0.15), vec2(0.23, 0.15)) - 0.03;
    float ink = (1.0 - smoothstep(-pixel, pixel, glyph)) * smoothstep(-pixel, pixel, gap);
    ink = max(ink, 1.0 - smoothstep(-pixel, pixel, slash));
    gl_FragColor = vec4(mix(colour, vec3(0.93, 0.93, 0.95), ink * 0.9), 1.0);
}
