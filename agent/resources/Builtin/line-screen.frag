#version 120
#extension GL_ARB_texture_rectangle : enable
// Line screen: the picture as parallel black lines, thicker where it is darker.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float spacing;    // between lines, pixels of a 720-line picture
uniform float angle;      // the lines' angle, degrees
uniform float sharpness;  // 0: soft-edged lines, 1: crisp ones

void main() {
    float size = spacing * inputImageSize.y / 720.0;
    float a = radians(angle);
    mat2 turn = mat2(cos(a), -sin(a), sin(a), cos(a));
    vec2 middle = 0.5 * inputImageSize;
    // Pixels uploaded top row first run downwards here, rendered ones
    // upwards: up turns them all upwards, so the angle means the same.
    vec2 up = vec2(1.0, dFdy(gl_TexCoord[0].t) < 0.0 ? -1.0 : 1.0);
    // q.y counts lines across the screen; the tone is read on the line's middle.
    vec2 q = turn * ((gl_TexCoord[0].st - middle) * up) / size;
    vec2 onLine = middle + up * (vec2(q.x, floor(q.y) + 0.5) * turn) * size;
    vec3 c = texture2DRect(inputImage, floor(onLine) + 0.5).rgb;
    float dark = 1.0 - dot(c, vec3(0.299, 0.587, 0.114));
    float edge = mix(0.25, 0.75 / size, sharpness);
    float width = 0.5 * dark;
    // (Lines thinner than their soft edge fade out rather than stay grey.)
    float ink = (1.0 - smoothstep(width - edge, width + edge, abs(fract(q.y) - 0.5))) * min(width / edge, 1.0);
    gl_FragColor = vec4(vec3(1.0 - ink), 1.0);
}
