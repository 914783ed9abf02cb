<?xml version="1.0" encoding="UTF-8"?>
<!--
  The install wizard's confirmation page. Input: the package list of getnames.xsl (after the
  dependency check) or an empty document (without it). Parameters, each arriving with its
  markup characters written as character references: machine, taskId, displayName,
  packageList (the chosen files, separated by ","), Min_Dependency, CPLD_present ('1' when the
  host has a programmable-logic component; only after the dependency check).
  The form posts taskId, packageList, force, reboot, dependency and QVLODList to
  /ktagent/install2. After the check, packageList holds the installable files and QVLODList
  the packages they need, each list without a "," at its end (the start page would make an empty
  entry of the last item); files the check found not installable are listed with the reason.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="machine"/>
  <xsl:param name="taskId"/>
  <xsl:param name="displayName"/>
  <xsl:param name="packageList"/>
  <xsl:param name="Min_Dependency"/>
  <xsl:param name="CPLD_present"/>

  <xsl:variable name="checked" select="boolean(/packages)"/>

  <xsl:template match="/">
    <xsl:variable name="host"><xsl:call-template name="plain"><xsl:with-param name="text" select="$machine"/></xsl:call-template></xsl:variable>
    <xsl:variable name="task"><xsl:call-template name="plain"><xsl:with-param name="text" select="$taskId"/></xsl:call-template></xsl:variable>
    <xsl:variable name="name"><xsl:call-template name="plain"><xsl:with-param name="text" select="$displayName"/></xsl:call-template></xsl:variable>
    <xsl:variable name="chosen"><xsl:call-template name="plain"><xsl:with-param name="text" select="$packageList"/></xsl:call-template></xsl:variable>
    <xsl:variable name="ready" select="/packages/package[@state = 'ready']"/>
    <xsl:variable name="list">
      <xsl:choose>
        <xsl:when test="$checked">
          <xsl:for-each select="$ready">
            <xsl:value-of select="@file"/>
            <xsl:if test="position() != last()">,</xsl:if>
          </xsl:for-each>
        </xsl:when>
        <xsl:otherwise><xsl:value-of select="$chosen"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="needed">
      <xsl:for-each select="$ready/dependent">
        <xsl:value-of select="@file"/>
        <xsl:if test="position() != last()">,</xsl:if>
      </xsl:for-each>
    </xsl:variable>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Install software</xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>Install software</h1>
        <p>Host: <span id="machine"><xsl:value-of select="$host"/></span></p>
        <xsl:if test="string($name) != ''">
          <p>Selection: <span id="displayName"><xsl:value-of select="$name"/></span></p>
        </xsl:if>
        <xsl:choose>
          <xsl:when test="$checked">
            <p id="checked">The selected packages were tried against the packages installed on this host.</p>
            <table id="packages" class="grid">
              <tr><th>Package</th><th>Result of the check</th></tr>
              <xsl:for-each select="/packages/package">
                <tr class="{@state}">
                  <td class="file"><xsl:value-of select="@file"/></td>
                  <td>
                    <xsl:choose>
                      <xsl:when test="@state = 'ready' and dependent">
                        <xsl:text>Installed together with: </xsl:text>
                        <xsl:for-each select="dependent">
                          <span class="dependent"><xsl:value-of select="@file"/></span>
                          <xsl:if test="position() != last()"><xsl:text>, </xsl:text></xsl:if>
                        </xsl:for-each>
                      </xsl:when>
                      <xsl:when test="@state = 'ready'">Ready to install.</xsl:when>
                      <xsl:when test="@state = 'blocked'">
                        <xsl:text>Not installed: </xsl:text>
                        <span class="reason"><xsl:value-of select="@reason"/></span>
                      </xsl:when>
                      <xsl:otherwise>Not installed: the repository offers nothing that meets its requirements.</xsl:otherwise>
                    </xsl:choose>
                  </td>
                </tr>
              </xsl:for-each>
            </table>
            <xsl:if test="$CPLD_present = '1'">
              <p id="cpld">This host has a programmable-logic component: an update of it takes effect only after the host is switched off and on again.</p>
            </xsl:if>
          </xsl:when>
          <xsl:otherwise>
            <table id="packages" class="grid">
              <tr><th>Package</th></tr>
              <xsl:call-template name="rows">
                <xsl:with-param name="rest" select="$chosen"/>
              </xsl:call-template>
            </table>
          </xsl:otherwise>
        </xsl:choose>
        <form class="wizard" method="post" action="/ktagent/install2">
          <input type="hidden" name="taskId" value="{$task}"/>
          <input type="hidden" name="packageList" value="{$list}"/>
          <input type="hidden" name="QVLODList" value="{$needed}"/>
          <input type="hidden" name="dependency">
            <xsl:attribute name="value">
              <xsl:if test="string($needed) != ''">true</xsl:if>
            </xsl:attribute>
          </input>
          <xsl:choose>
            <xsl:when test="translate($list, ',', '') != ''">
              <p><label><input type="checkbox" id="force" name="force" value="yes"/> Install even when the same or a newer version is installed</label></p>
              <p><label><input type="checkbox" id="reboot" name="reboot" value="yes"/> Restart the host when an installed package asks for it</label></p>
              <p><input type="submit" id="install" value="Install"/></p>
            </xsl:when>
            <xsl:otherwise><p><span id="nothing">Nothing can be installed.</span></p></xsl:otherwise>
          </xsl:choose>
        </form>
      </body>
    </html>
  </xsl:template>

  <!-- One row per non-empty name of a ","-separated list. -->
  <xsl:template name="rows">
    <xsl:param name="rest"/>
    <xsl:variable name="item">
      <xsl:choose>
        <xsl:when test="contains($rest, ',')"><xsl:value-of select="substring-before($rest, ',')"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$rest"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:if test="string($item) != ''">
      <tr class="ready"><td class="file"><xsl:value-of select="$item"/></td></tr>
    </xsl:if>
    <xsl:if test="contains($rest, ',')">
      <xsl:call-template name="rows">
        <xsl:with-param name="rest" select="substring-after($rest, ',')"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
